// The starter texts of patchkit make --init-texts (and of make without
// --texts): every text the patcher requires or takes, in plain English,
// each with where it is shown and what fills its "%s".
#include "make.h"

#include "command.h"
#include "driver/texts.h"

#include <string_view>

namespace patchkit::make {
namespace {

// One key of the text file and the English text it starts with. Both members point at string
// literals, so the table can be constexpr and nothing here owns or frees them. The text is kept
// raw: quoting is left to ldl_literal when the entry is written.
struct starter_t {
    const char* key;
    const char* text;
};

// Looked up by key alone, so the order here has no effect on the generated file, whose order comes
// from the driver's tables. If a key stood here twice, the first would win. A reworded text has to
// keep its number of "%s", as the generated header asks of translators too: szWrongPatch, for one,
// has two.
constexpr starter_t starters[] = {
    {"szRestartText", "Some files are in use. They will be replaced when Windows restarts. Restart Windows now?"},
    {"szRestartNow", "Restart now"},
    {"szRestartLater", "Restart later"},
    {"szWrongLocale", "This update is not meant for this language version of the game."},
    {"szNotInstalledA", "The game was not found on this computer, so the update to version %s cannot be installed."},
    {"szNotInstalledB", "Version %s of the game was not found on this computer, so the update to version %s cannot be installed."},
    {"szUpdateAborted", "The update was stopped."},
    {"szPatchAborted", "Update stopped"},
    {"szRegistryTrouble", "The registry could not be updated."},
    {"szPatchUnsuccessful", "The game could not be updated."},
    {"szWrongPatch", "This update needs version %s of the game or later. Please bring the game to version %s first."},
    {"szPatchUnnecessary", "The game is already up to date."},
    {"szCopyrightString1A", "Update to version %s"},
    // Each %s is a version with its name after it ("1.00 First release"):
    // the text names neither itself.
    {"szCopyrightString1B", "Update from %s to %s"},
    {"szStatusString1A", "Updating the game to version %s"},
    {"szStatusString1B", "Updating the game from version %s to %s"},
    {"szCopyrightString2", "Update utility"},
    {"szMishmashWarning", "Files are being replaced right now. If you stop, the game may not start until the update is run again. Stop anyway?"},
    {"szSafeWarning", "Do you want to stop the update?"},
    {"szPatchErrorTitle", "Update error"},
    {"szVerifying", "Checking files..."},
    {"szProcessing", "Updating files..."},
    {"szErrorFileInUse", "A file is in use."},
    {"szFilesMissing", "Some files are missing."},
    {"szOthers", "and others"},
    {"szFilesWrong", "Some files are damaged."},
    {"szFileError", "A file could not be updated."},
    {"szFileErrorConclusion", "Please reinstall the game and run the update again."},
    {"szPleaseWait", "Please wait..."},
    {"szWelcome", "This will update the game. Continue?"},
    {"szReadme", "readme.txt"},
    {"szInformation", "Information"},
    {"szPatchCorrupt", "The update is damaged: %s could not be read. Please download the update again."},
    {"szNotEnoughSpace", "There is not enough free disk space for the update."},
    {"szPatchSuccessful", "The game was updated."},
    {"szStatusTitle", "Game Update"},
    {"szFromVersion", "0.0"},
    {"szPatchVersion", "0.0"},
    {"szDisplayPatchVersion", "0.0"},
    {"szDisplayFromVersion", "0.0"},
    {"szPatchObstructed", "%s cannot be replaced. Please close every program that uses it and run the update again."},
    {"szTerminateTrouble", "The game is still running. Please close it and run the update again."},
    {"szWaitToTerminate", "Waiting for the game to close..."},
    {"szWrongPlatform", "This update is not meant for this edition of the game."},
    {"szWrongBranch", "This update is not meant for this branch of the game."},
    {"szWelcomeLocation", "This will update the game in %s. Continue?"},
    {"szInsertCD", "Please insert the game's CD."},
    {"szCancel", "Cancel"},
};

// Keys patchkit make writes itself, from the trees' version files and its
// options: a value here is only a stand-in.
constexpr std::string_view written_by_make[] = {
    "szFromVersion", "szPatchVersion", "szDisplayPatchVersion", "szDisplayFromVersion", "szDisplayFromVersionName",
    "szDisplayPatchVersionName", "szPlatform", "szValidBranchLow", "szValidBranchHigh", "szBranch", "szValidLanguage",
};

// Walks the table from the front and compares the characters, not the pointers, because key is a
// string_view. Case counts.
const char* starter(std::string_view key)
{
    for (const starter_t& s : starters)
        if (key == s.key)
            return s.text;
    // Null means that no text is known, which differs from an empty text: line() then writes the
    // entry commented out. szPlatform is such a key, named in written_by_make but not in starters.
    return nullptr;
}

// Asked in two places: line() adds a note to such a key, and starter_english_texts() comments it
// out when it is optional.
bool by_make(std::string_view key)
{
    for (std::string_view k : written_by_make)
        if (k == key)
            return true;
    return false;
}

// Appends one entry to out: its comment, perhaps the note about patchkit make, then the string
// itself, live or commented out. The use text may go unread only for a row marked not_shown with
// no positive fill count; otherwise it must not be null.
void line(std::string& out, const char* key, const char* use, int fills, bool commented)
{
    // The newline comes first, so it makes a blank line after an earlier entry but only ends the
    // line of the opening brace before the first one.
    out += "\n    # " + std::string(fills == driver::not_shown ? "required, but no step shows it" : use);
    // The count is added only where the use text doesn't mention "%s" itself: with fills at 2,
    // such a comment ends in " (2 %s)".
    if (fills > 0 && std::string_view(use).find("%s") == std::string_view::npos)
        out += " (" + std::to_string(fills) + " %s)";
    out += "\n";
    if (by_make(key))
        out += "    # patchkit make writes this value from the version files.\n";
    const char* text = starter(key);
    // Either reason is enough. With commented set, a starter text that exists is left out as well,
    // and the entry shows an empty string.
    if (commented || !text) {
        out += "    # string " + std::string(key) + " \"\"\n";
        return;
    }
    // No quotes are added here, unlike in the commented form above, since ldl_literal turns the
    // raw text into the literal.
    out += "    string " + std::string(key) + " " + ldl_literal(text) + "\n";
}

} // namespace

// A fixed text that uses none of the tables. Its one entry sends both "default" and "English" to
// English.ldl, so the texts have to be saved under that name for the switch to find them.
std::string starter_language_switch()
{
    return "# Chooses the language file for the system's language: one entry per file,\n"
           "# with the languages it is meant for (language_0, language_1, ... in order;\n"
           "# \"default\" for every system, a language such as \"German\", or a language\n"
           "# with its region such as \"French_Belgian\"). Add an entry for each language\n"
           "# file you write.\n"
           "switch\n{\n}\n\n"
           "switch.english\n{\n"
           "    string language_0 \"default\"\n"
           "    string language_1 \"English\"\n"
           "    string file \"English.ldl\"\n"
           "}\n";
}

// Builds the file from the driver's three tables, so a row added there appears here without a
// change to this function. It comes out live only once starters has a text for its key.
std::string starter_english_texts()
{
    // Ends at the open brace without a newline, because line() starts with one. The brace stays
    // open until the end of the function.
    std::string out = "# The English texts of the patch. Every required text must be present;\n"
                      "# an empty text (\"\") is enough. Each text's comment says where it is shown\n"
                      "# and what fills its \"%s\" (keep their number).\n"
                      "global_strings\n{";
    // Required keys are never commented out on account of by_make(): one like szFromVersion, if
    // listed here, is written live as "0.0" with the note above it.
    for (const driver::text_row_t& row : driver::required_texts)
        line(out, row.key, row.use, row.fills, false);
    out += "\n    # Optional texts: a missing one changes what the patcher does, as its\n"
           "    # comment says.\n";
    for (const driver::text_row_t& row : driver::optional_texts)
        line(out, row.key, row.use, row.fills, by_make(row.key));
    // A loop of its own because the rows have another type; the entries still fall under the
    // optional heading.
    for (const driver::looked_up_text_t& row : driver::looked_up_texts)
        line(out, row.key, row.use, row.fills, false);
    // Every line starts with "#", so none of these settings takes effect until someone uncomments
    // it. Backslashes are escaped twice in the sample key: four here become two in the file,
    // inside its quoted string.
    out += "\n    # Where the patch finds the game (docs/make.md, \"How the patch finds the\n"
           "    # game\"): a folder named on its command line (dropped on the patch, or\n"
           "    # -here in the game's folder) that holds szExePath, else the registry\n"
           "    # record the game's installer wrote. patchkit make writes szExePath from\n"
           "    # --exe (or OLD's one program) and szRegGameKey from --game-key; without\n"
           "    # either registry key the patch finds the game only by its folder.\n"
           "    # The key below HKEY_LOCAL_MACHINE\\SOFTWARE whose value EXE names the\n"
           "    # game's App Paths entry (its default value the program, Path the folder):\n"
           "    # string szRegGameKey \"Maker\\\\Game\"\n"
           "    # Or the key below ...\\CurrentVersion\\Uninstall (EXE, UninstallString):\n"
           "    # string szUninstallKey \"Game\"\n"
           "    # The game's install log, below its folder, for a folder found by szExePath:\n"
           "    # string szLogfilePath \"uninstall/install.log\"\n";
    out += "}\n";
    return out;
}

} // namespace patchkit::make
