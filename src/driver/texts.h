// The texts the user sees: attributes of the patch script's "global_strings"
// block. Each key has a pointer in texts_t, into the script's own value (or
// none); two tables say which keys setup requires and which it takes when
// present, and how many "%s" each use fills, so that an author's tool can
// check a language file against what the patcher will do with it.
#pragma once

#include <cstddef>

namespace driver {

struct texts_t {
    // Required, in the order setup checks them.
    const char* szRestartText = nullptr;
    const char* szRestartNow = nullptr;
    const char* szRestartLater = nullptr;
    const char* szWrongLocale = nullptr;
    const char* szNotInstalledA = nullptr;
    const char* szNotInstalledB = nullptr;
    const char* szUpdateAborted = nullptr;
    const char* szPatchAborted = nullptr;
    const char* szRegistryTrouble = nullptr;
    const char* szPatchUnsuccessful = nullptr;
    const char* szWrongPatch = nullptr;
    const char* szPatchUnnecessary = nullptr;
    const char* szCopyrightString1A = nullptr;
    const char* szCopyrightString1B = nullptr;
    const char* szStatusString1A = nullptr;
    const char* szStatusString1B = nullptr;
    const char* szCopyrightString2 = nullptr;
    const char* szMishmashWarning = nullptr;
    const char* szSafeWarning = nullptr;
    const char* szPatchErrorTitle = nullptr;
    const char* szVerifying = nullptr;
    const char* szProcessing = nullptr;
    const char* szErrorFileInUse = nullptr;
    const char* szFilesMissing = nullptr;
    const char* szOthers = nullptr;
    const char* szFilesWrong = nullptr;
    const char* szFileError = nullptr;
    const char* szFileErrorConclusion = nullptr;
    const char* szPleaseWait = nullptr;
    const char* szWelcome = nullptr;
    const char* szReadme = nullptr;
    const char* szInformation = nullptr;
    const char* szPatchCorrupt = nullptr;
    const char* szNotEnoughSpace = nullptr;
    const char* szPatchSuccessful = nullptr;
    const char* szStatusTitle = nullptr;
    const char* szFromVersion = nullptr;
    const char* szPatchVersion = nullptr;
    const char* szDisplayPatchVersion = nullptr; // the run state's cut copy once setup is done
    const char* szDisplayFromVersion = nullptr;  // likewise
    const char* szPatchObstructed = nullptr;
    const char* szTerminateTrouble = nullptr;
    const char* szWaitToTerminate = nullptr;

    // Optional: none when the script does not define them.
    const char* szWrongPlatform = nullptr;
    const char* szWrongBranch = nullptr;
    const char* szDisplayFromVersionName = nullptr;
    const char* szDisplayPatchVersionName = nullptr;
    const char* szPlatform = nullptr;
    const char* szValidBranchLow = nullptr;
    const char* szValidBranchHigh = nullptr;
    const char* szBranch = nullptr;
    const char* szValidLanguage = nullptr;
};

// How many "%s" a text's use fills; not_shown for a text no step shows
// (its placeholders are never filled, so any count is as good).
inline constexpr int not_shown = -1;

struct text_row_t {
    const char* key;
    const char* texts_t::*slot;
    int fills;
    const char* use; // where the user sees it, for the author's tools
};

inline constexpr text_row_t required_texts[] = {
    {"szRestartText", &texts_t::szRestartText, 0, "text of the restart dialog"},
    {"szRestartNow", &texts_t::szRestartNow, 0, "restart-now button"},
    {"szRestartLater", &texts_t::szRestartLater, 0, "restart-later button"},
    {"szWrongLocale", &texts_t::szWrongLocale, 0, "the build-code or language check failed"},
    {"szNotInstalledA", &texts_t::szNotInstalledA, 1, "product not found (from-version 0.0); %s: patch version"},
    {"szNotInstalledB", &texts_t::szNotInstalledB, 2, "product not found; %s %s: from-version, patch version"},
    {"szUpdateAborted", &texts_t::szUpdateAborted, not_shown, "not shown"},
    {"szPatchAborted", &texts_t::szPatchAborted, 0, "caption of the fatal file-error messages"},
    {"szRegistryTrouble", &texts_t::szRegistryTrouble, not_shown, "not shown"},
    {"szPatchUnsuccessful", &texts_t::szPatchUnsuccessful, 0, "final message after a failed job"},
    {"szWrongPatch", &texts_t::szWrongPatch, 2, "installed version below the from-version; %s %s: from-version twice"},
    {"szPatchUnnecessary", &texts_t::szPatchUnnecessary, 0, "installed version at or above the patch version"},
    {"szCopyrightString1A", &texts_t::szCopyrightString1A, 1, "first status line (from-version 0.0); %s: patch version"},
    {"szCopyrightString1B", &texts_t::szCopyrightString1B, 2, "first status line; %s %s: from-version, patch version"},
    {"szStatusString1A", &texts_t::szStatusString1A, 1, "status line (from-version 0.0); %s: patch version"},
    {"szStatusString1B", &texts_t::szStatusString1B, 2, "status line; %s %s: from-version, patch version"},
    {"szCopyrightString2", &texts_t::szCopyrightString2, 0, "second status line"},
    {"szMishmashWarning", &texts_t::szMishmashWarning, 0, "Cancel question while files are patched"},
    {"szSafeWarning", &texts_t::szSafeWarning, 0, "Cancel question at any other time"},
    {"szPatchErrorTitle", &texts_t::szPatchErrorTitle, not_shown, "not shown"},
    {"szVerifying", &texts_t::szVerifying, not_shown, "not shown"},
    {"szProcessing", &texts_t::szProcessing, not_shown, "not shown"},
    {"szErrorFileInUse", &texts_t::szErrorFileInUse, not_shown, "not shown"},
    {"szFilesMissing", &texts_t::szFilesMissing, not_shown, "not shown"},
    {"szOthers", &texts_t::szOthers, not_shown, "not shown"},
    {"szFilesWrong", &texts_t::szFilesWrong, not_shown, "not shown"},
    {"szFileError", &texts_t::szFileError, not_shown, "not shown"},
    {"szFileErrorConclusion", &texts_t::szFileErrorConclusion, not_shown, "not shown"},
    {"szPleaseWait", &texts_t::szPleaseWait, 0, "blinking waiting text of the status window"},
    {"szWelcome", &texts_t::szWelcome, 0, "welcome question"},
    {"szReadme", &texts_t::szReadme, not_shown, "not shown"},
    {"szInformation", &texts_t::szInformation, 0, "caption of the insert-CD prompt"},
    {"szPatchCorrupt", &texts_t::szPatchCorrupt, 1, "a damaged archive entry; %s: its file name"},
    {"szNotEnoughSpace", &texts_t::szNotEnoughSpace, 0, "the sizing pass found too little free space for the patch"},
    {"szPatchSuccessful", &texts_t::szPatchSuccessful, 0, "final message after a successful job"},
    {"szStatusTitle", &texts_t::szStatusTitle, 0, "title of the status window"},
    {"szFromVersion", &texts_t::szFromVersion, 0, "lowest version the patch applies to"},
    {"szPatchVersion", &texts_t::szPatchVersion, 0, "the version the patch brings"},
    {"szDisplayPatchVersion", &texts_t::szDisplayPatchVersion, 0, "shown version of the patch"},
    {"szDisplayFromVersion", &texts_t::szDisplayFromVersion, 0, "shown from-version; 0.0 selects the A texts"},
    {"szPatchObstructed", &texts_t::szPatchObstructed, 1, "a target cannot be written; %s: its path"},
    {"szTerminateTrouble", &texts_t::szTerminateTrouble, 0, "forced mode: the product still runs"},
    {"szWaitToTerminate", &texts_t::szWaitToTerminate, 0, "text of the waiting dialog"},
};

inline constexpr text_row_t optional_texts[] = {
    {"szWrongPlatform", &texts_t::szWrongPlatform, 0, "the platform check failed"},
    {"szWrongBranch", &texts_t::szWrongBranch, 0, "the branch check failed"},
    {"szDisplayFromVersionName", &texts_t::szDisplayFromVersionName, 0, "after the from-version on the status window"},
    {"szDisplayPatchVersionName", &texts_t::szDisplayPatchVersionName, 0, "after the patch version on the status window"},
    {"szPlatform", &texts_t::szPlatform, 0, "new platform of the version file"},
    {"szValidBranchLow", &texts_t::szValidBranchLow, 0, "lowest branch the patch applies to"},
    {"szValidBranchHigh", &texts_t::szValidBranchHigh, 0, "highest branch the patch applies to"},
    {"szBranch", &texts_t::szBranch, 0, "new branch of the version file"},
    {"szValidLanguage", &texts_t::szValidLanguage, 0, "language bits or language number"},
};

// Texts read one at a time with global_string when a step needs them, all
// optional, whose placeholders that step fills. (The keys of product
// location and of the version checks are names and versions, never shown.)
struct looked_up_text_t {
    const char* key;
    int fills;
    const char* use;
};

inline constexpr looked_up_text_t looked_up_texts[] = {
    {"szWelcomeLocation", 1, "welcome question for a given directory; %s: the install directory"},
    {"szInsertCD", 0, "text of the insert-CD prompt"},
    {"szCancel", 0, "Cancel button of the status window"},
    {"szOldFileChanged", 1, "a delta's old file is missing or changed (built-in English default); %s: the file"},
};

inline constexpr std::size_t required_text_count = sizeof required_texts / sizeof required_texts[0];
inline constexpr std::size_t optional_text_count = sizeof optional_texts / sizeof optional_texts[0];

} // namespace driver
