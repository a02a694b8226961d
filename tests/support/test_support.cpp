#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include "platform/posix/pathmap.h"
#endif

namespace testing_support {
namespace {

// An unset variable reads as empty, since a std::string must not be built from the null that
// getenv returns.
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// ctest hands over host paths. Under Wine a host path is the Z: drive; on
// Linux path_from_command_line says the same.
std::string windows_form(std::string p)
{
#ifdef _WIN32
    // For example, /home/t becomes Z:/home/t here and Z:\home\t after the loop below.
    if (!p.empty() && p[0] == '/')
        p = "Z:" + p;
#endif
    p = platform::path_from_command_line(p);
    for (char& c : p)
        if (c == '/')
            c = '\\';
    return p;
}

// Creates each missing folder along a drive path written with backslashes. Failures are not
// reported here; they surface when TempDir::write cannot write its file.
void make_dirs(const std::string& path)
{
    // Starting at 3 skips the root "C:\". For "C:\a\b" the loop stops at 4 and creates "C:\a",
    // then at 6, the full length, and creates "C:\a\b".
    for (std::size_t i = 3; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\') {
            std::string part = path.substr(0, i);
            if (platform::files().get_attributes(part) == platform::invalid_attributes)
                platform::files().create_directory(part);
        }
    }
}

} // namespace

TempDir::TempDir()
{
    // The counter keeps names apart within one process. Between processes the tick count has to do
    // it, because an unseeded rand gives the same sequence in each.
    static unsigned counter = 0;
    std::string base = platform::sys().temp_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // base is joined without a separator, so temp_path has to end in one.
        std::string candidate = base + "patcher-test-" + std::to_string(platform::sys().tick_count()) + "-" +
                                std::to_string(++counter) + "-" + std::to_string(std::rand());
        // A name is taken only if this call created the folder, so a collision leads to another
        // attempt and not to a shared directory.
        if (platform::files().create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory in " + base);
}

// An object exists only once the constructor has set path_, since a throw there skips the
// destructor. That matters because remove_tree with an empty path would begin at "\*", the root of
// the current drive.
TempDir::~TempDir() { remove_tree(path_); }

// Only builds the path: nothing is created or checked.
std::string TempDir::operator/(std::string_view relative) const
{
    std::string r(relative);
    for (char& c : r)
        if (c == '/')
            c = '\\';
    return path_ + "\\" + r;
}

std::string TempDir::write(std::string_view relative, std::string_view content) const
{
    std::string full = *this / relative;
    // A backslash is sure to be found, because operator/ puts one after path_.
    std::size_t cut = full.rfind('\\');
    make_dirs(full.substr(0, cut));
    if (!platform::write_whole_file(full, content))
        throw std::runtime_error("cannot write " + full);
    return full;
}

std::string TempDir::read(std::string_view relative) const
{
    std::string out;
    // Throwing keeps a missing file from passing for an empty one.
    if (!platform::read_whole_file(*this / relative, out))
        throw std::runtime_error("cannot read " + (*this / relative));
    return out;
}

// Empties the tree depth first, because a folder can be removed only once nothing is left in it.
// Failures are ignored, so a file that cannot be deleted stays, along with the folders above it.
void remove_tree(const std::string& path)
{
    platform::find_data_t d;
    if (auto finder = platform::files().find_first(path + "\\*", d)) {
        do {
            if (d.name == "." || d.name == "..")
                continue;
            std::string child = path + "\\" + d.name;
            // Tested before the directory flag, because a link to a folder can carry both, and
            // recursion would then delete the contents of the folder it points to.
            if (d.attributes & platform::attr_reparse_point) {
                // A link goes as a link: what it points to is not this tree's.
                if (!platform::files().remove_directory(child))
                    platform::files().delete_file(child);
            } else if (d.attributes & platform::attr_directory) {
                remove_tree(child);
            } else {
                // Windows refuses to delete a read-only file, so the attribute is cleared first.
                platform::files().set_attributes(child, platform::attr_normal);
                platform::files().delete_file(child);
            }
        } while (finder->next(d));
    }
    // The search object has gone out of scope by now; on Windows an open search can keep its
    // folder from being removed.
    platform::files().remove_directory(path);
}

// Names of files and folders in the order the search yields them, unsorted. A missing folder gives
// an empty list, just as an empty one does.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    platform::find_data_t d;
    if (auto f = platform::files().find_first(dir + "\\*", d)) {
        do {
            if (d.name != "." && d.name != "..")
                names.push_back(d.name);
        } while (f->next(d));
    }
    return names;
}

std::map<std::string, std::string> snapshot_tree(const std::string& dir)
{
    std::map<std::string, std::string> out;
    std::vector<std::pair<std::string, std::string>> pending{{dir, ""}};
    while (!pending.empty()) {
        auto [d, rel] = pending.back();
        pending.pop_back();
        for (const auto& name : listing(d)) {
            std::string path = d + "\\" + name;
            std::string key = rel.empty() ? name : rel + "\\" + name;
            if (platform::directory_exists(path)) {
                out[key + "\\"] = "";
                pending.emplace_back(path, key);
            } else {
                std::string bytes;
                platform::read_whole_file(path, bytes);
                out[key] = bytes;
            }
        }
    }
    return out;
}

tree_state_t snapshot_state(const std::string& dir)
{
    tree_state_t out;
    auto& files = platform::files();
    for (auto& [name, bytes] : snapshot_tree(dir)) {
        std::string path = dir + "\\" + name;
        file_state_t& f = out[name];
        f.attributes = files.get_attributes(path.substr(0, path.size() - (name.back() == '\\' ? 1 : 0)));
        if (name.back() == '\\')
            continue;
        f.size = bytes.size();
        f.bytes = std::move(bytes);
        if (platform::file_ptr h = files.open(path, platform::access_read, platform::share_read | platform::share_write,
                                              platform::open_existing)) {
            f.size = static_cast<std::uint64_t>(h->size());
            platform::file_time_t c = 0, w = 0;
            if (h->get_times(&c, nullptr, &w)) {
                f.created = c;
                f.written = w;
            }
        }
    }
    return out;
}

std::string state_difference(const tree_state_t& before, const tree_state_t& now)
{
    std::string out;
    for (const auto& [name, b] : before) {
        auto it = now.find(name);
        if (it == now.end()) {
            out += name + " is gone\n";
            continue;
        }
        const file_state_t& n = it->second;
        if (n.bytes != b.bytes)
            out += name + ": other bytes\n";
        if (n.size != b.size)
            out += name + ": size " + std::to_string(n.size) + ", was " + std::to_string(b.size) + "\n";
        if (n.created != b.created)
            out += name + ": created " + std::to_string(n.created) + ", was " + std::to_string(b.created) + "\n";
        if (n.written != b.written)
            out += name + ": written " + std::to_string(n.written) + ", was " + std::to_string(b.written) + "\n";
        if (n.attributes != b.attributes)
            out += name + ": attributes " + std::to_string(n.attributes) + ", were " + std::to_string(b.attributes) +
                   "\n";
    }
    for (const auto& [name, n] : now)
        if (!before.count(name))
            out += name + " is new\n";
    return out;
}

#ifndef _WIN32
std::string host_path(const std::string& windows_path)
{
    std::string p = windows_path;
    if (p.size() >= 2 && (p[0] == 'Z' || p[0] == 'z') && p[1] == ':')
        p = p.substr(2);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

bool make_link(const std::string& link, const std::string& target)
{
    return ::symlink(host_path(target).c_str(), host_path(link).c_str()) == 0;
}

// lstat looks at a link itself and not at its target. The mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type; -1 means the path could not be examined.
int host_mode(const std::string& windows_path)
{
    struct stat st;
    if (::lstat(host_path(windows_path).c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

OutsideTree::OutsideTree()
{
    dir_.write("d/kept.txt", "kept");
    dir_.write("d/sub/deep.txt", "deep");
    platform::files().set_attributes(dir_.write("ro.txt", "read-only"), platform::attr_readonly);
    // Taken after the read-only attribute is set, so the value to compare with already includes
    // it.
    mode_ = host_mode(readonly_file());
}

// Returns an empty string if nothing changed, otherwise one phrase for each kind of change. A
// deleted file reads as empty and so counts as changed contents.
std::string OutsideTree::changes() const
{
    std::string kept, deep, ro, out;
    platform::read_whole_file(dir_ / "d/kept.txt", kept);
    platform::read_whole_file(dir_ / "d/sub/deep.txt", deep);
    platform::read_whole_file(readonly_file(), ro);
    if (kept != "kept" || deep != "deep" || ro != "read-only")
        out += "contents changed; ";
    // The comparison includes the order, so the search has to yield kept.txt before sub.
    if (listing(directory()) != std::vector<std::string>{"kept.txt", "sub"} || listing(directory() + "\\sub").size() != 1)
        out += "names changed; ";
    if (host_mode(readonly_file()) != mode_)
        out += "mode changed; ";
    return out;
}

std::string read_host_file(const std::string& host)
{
    std::ifstream f(host, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name)
{
    // had_ tells a variable that was unset from one that was empty, so the destructor can restore
    // either state. The old value is copied because a later setenv may invalidate the pointer.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        saved_ = old;
    }
    set(value);
}

ScopedEnv::~ScopedEnv() { set(had_ ? saved_.c_str() : nullptr); }

void ScopedEnv::set(const char* value)
{
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

// Names have to be unique among prefixes alive at the same time: a directory left under the same
// name is deleted first.
WinePrefix::WinePrefix(std::string_view name, bool win64) : win64_(win64)
{
    // Without Wine the constructor stops before path_ is set, and the destructor then removes
    // nothing.
    if (std::system("command -v wine >/dev/null 2>&1 && command -v wineserver >/dev/null 2>&1") != 0)
        return;
    std::string bin = env("PATCHER_BIN_DIR");
    path_ = (bin.empty() ? std::string("/tmp") : bin) + "/" + std::string(name);
    std::system(("rm -rf '" + path_ + "'").c_str());
    // wineserver -w waits until the server of this prefix has ended, so the new prefix is
    // completely written before it counts as ready.
    ready_ = run("wine wineboot") == 0 && run("wineserver -w") == 0;
}

WinePrefix::~WinePrefix()
{
    if (!path_.empty())
        std::system(("rm -rf '" + path_ + "'").c_str());
}

// The command goes to the shell as it is, so the caller does the quoting. It should be one simple
// command: in a list, the variables in front would reach only the first and the redirections only
// the last.
int WinePrefix::run(const std::string& command, std::string* out) const
{
    std::string file = path_ + ".out";
    // Turning off mscoree and mshtml keeps Wine from offering to install Mono and Gecko, which
    // would wait for an answer. Input from /dev/null gives a program that reads it an immediate
    // end of file.
    std::string line = "WINEPREFIX='" + path_ + "' WINEARCH=" + (win64_ ? "win64" : "win32") +
                       " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + command + " </dev/null >'" + file +
                       "' 2>/dev/null";
    int status = std::system(line.c_str());
    std::string o = read_host_file(file);
    std::remove(file.c_str());
    o.erase(std::remove(o.begin(), o.end(), '\r'), o.end());
    if (out)
        *out = o;
    // A shell ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MappedDrive::MappedDrive(char letter, const std::string& directory) : letter_(letter)
{
    auto host = platform::posix::to_host(directory);
    if (!host || !host->exists)
        throw std::runtime_error("cannot map a drive to " + directory);
    // Read before WINEPREFIX changes below, as c: has to lead to the drive_c in use until now.
    std::string old_prefix = platform::posix::wine_prefix();
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/patcher-prefix-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("cannot make a prefix");
    prefix_dir_ = tmpl;
    std::string dos = prefix_dir_ + "/dosdevices";
    mkdir(dos.c_str(), 0777);
    // C: keeps meaning what it meant; the new letter is the directory.
    symlink((old_prefix + "/drive_c").c_str(), (dos + "/c:").c_str());
    // Wine's drive links are in lower case, and setting bit 0x20 turns 'D' (0x44) into 'd' (0x64).
    // The letter must not be C, whose link has just been made.
    std::string link = dos + "/" + static_cast<char>(letter | 0x20) + ":";
    symlink(host->path.c_str(), link.c_str());
    // Comes last, so the variable never names a prefix whose links are still missing, and a throw
    // above leaves the environment unchanged.
    prefix_env_ = std::make_unique<ScopedEnv>("WINEPREFIX", prefix_dir_.c_str());
}
MappedDrive::~MappedDrive()
{
    // The environment goes back first, so it does not point to a prefix being taken apart. unlink
    // removes the links and leaves their targets alone, and rmdir succeeds only on empty folders.
    prefix_env_.reset();
    std::string dos = prefix_dir_ + "/dosdevices";
    unlink((dos + "/c:").c_str());
    unlink((dos + "/" + static_cast<char>(letter_ | 0x20) + ":").c_str());
    rmdir(dos.c_str());
    rmdir(prefix_dir_.c_str());
}
#endif

ScopedTempFolder::ScopedTempFolder(const std::string& dir)
{
#ifdef _WIN32
    for (const char* name : {"TMP", "TEMP"}) {
        saved_t s{name, false, {}};
        char buf[32768];
        DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
        s.had = n > 0 && n < sizeof buf;
        if (s.had)
            s.value.assign(buf, n);
        saved_.push_back(std::move(s));
        SetEnvironmentVariableA(name, dir.c_str());
    }
#else
    saved_t s{"TMPDIR", false, {}};
    if (const char* old = std::getenv("TMPDIR")) {
        s.had = true;
        s.value = old;
    }
    saved_.push_back(std::move(s));
    setenv("TMPDIR", host_path(dir).c_str(), 1);
#endif
}

ScopedTempFolder::~ScopedTempFolder()
{
    for (const saved_t& s : saved_) {
#ifdef _WIN32
        SetEnvironmentVariableA(s.name, s.had ? s.value.c_str() : nullptr);
#else
        if (s.had)
            setenv(s.name, s.value.c_str(), 1);
        else
            unsetenv(s.name);
#endif
    }
}

std::vector<std::string> fill_temp_clutter(const TempDir& dir)
{
    std::vector<std::string> made = {"clipboard", "nsx1.tmp", "setup-cache", "setup-cache\\part1"};
    // Nine folders deep at least, and as deep as a folder of the temporary
    // folder itself can be made (Windows' directory functions take 248
    // characters): below a longer folder than this one the same chain does
    // not fit a path.
    std::string chain = "installer-cache-folder-level-1";
    made.push_back(chain);
    for (int level = 2; level <= 40; ++level) {
        std::string next = chain + "\\level-" + std::to_string(level);
        if (level > 9 && (dir / next).size() > 240)
            break;
        chain = next;
        made.push_back(chain);
    }
    for (const std::string& d : made)
        platform::files().create_directory(dir / d);
    dir.write("clipboard/0001.dat", "someone else's");
    dir.write("setup-cache/part1/setup.bin", "someone else's");
    dir.write(chain + "/state.bin", "someone else's");
    return made;
}

std::string test_data_dir() { return windows_form(env("PATCHER_TEST_DATA")); }
std::string bin_dir() { return windows_form(env("PATCHER_BIN_DIR")); }

// The two known programs are mapped to their places in the build tree: "patcher" becomes
// src\driver\patcher below bin_dir. Any other name is taken as a path relative to bin_dir.
std::string built_program(std::string_view name)
{
    static const std::vector<std::pair<std::string, std::string>> places = {
        {"patchkit", "tools\\patchkit\\patchkit"}, {"patcher", "src\\driver\\patcher"}};
    std::string rel(name);
    for (const auto& [n, p] : places)
        if (n == name)
            rel = p;
#ifdef _WIN32
    rel += ".exe";
#endif
    return bin_dir() + "\\" + rel;
}

#ifdef _WIN32
namespace {

struct dialog_search_t {
    DWORD process;
    HWND found;
    bool status_window; // look for the status window rather than a box
};

BOOL CALLBACK find_dialog(HWND hwnd, LPARAM param)
{
    auto* s = reinterpret_cast<dialog_search_t*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char cls[64] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    // The status window (the one with the progress bar, control 1016) asks
    // nothing: it is no box to answer.
    if (pid == s->process && std::string(cls) == "#32770" && IsWindowVisible(hwnd) &&
        (GetDlgItem(hwnd, 1016) != nullptr) == s->status_window) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Appends the text of each static control with nothing in between, so a search for a phrase should
// stay within one control. Each text is cut at 1023 characters.
BOOL CALLBACK collect_static_text(HWND child, LPARAM param)
{
    char cls[64] = {}, text[1024] = {};
    GetClassNameA(child, cls, sizeof cls);
    if (std::string(cls) == "Static") {
        GetWindowTextA(child, text, sizeof text);
        *reinterpret_cast<std::string*>(param) += text;
    }
    return TRUE;
}

} // namespace

void* find_process_dialog(std::uint32_t process_id)
{
    dialog_search_t s{process_id, nullptr, false};
    EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

void* find_status_window(std::uint32_t process_id)
{
    dialog_search_t s{process_id, nullptr, true};
    EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

std::string dialog_text(void* dialog)
{
    std::string text;
    EnumChildWindows(static_cast<HWND>(dialog), collect_static_text, reinterpret_cast<LPARAM>(&text));
    return text;
}

MachineLock::MachineLock(const char* name)
{
    handle_ = CreateMutexA(nullptr, FALSE, name);
    // An owner that died leaves it abandoned, and it is ours all the same.
    if (handle_)
        WaitForSingleObject(handle_, INFINITE);
}

MachineLock::~MachineLock()
{
    if (!handle_)
        return;
    ReleaseMutex(handle_);
    CloseHandle(handle_);
}

int run_program(std::string_view program, std::string_view arguments, std::string* output)
{
    std::string line = "\"" + std::string(program) + "\" " + std::string(arguments);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    CreatePipe(&rd, &wr, &sa, 0);
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    if (!CreateProcessA(nullptr, buf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(rd);
        CloseHandle(wr);
        return -1;
    }
    CloseHandle(wr);
    std::string out;
    char chunk[4096];
    DWORD n;
    while (ReadFile(rd, chunk, sizeof chunk, &n, nullptr) && n)
        out.append(chunk, n);
    CloseHandle(rd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (output)
        *output = out;
    return static_cast<int>(code);
}
#else
MachineLock::MachineLock(const char*) {}
MachineLock::~MachineLock() = default;

int run_program(std::string_view program, std::string_view arguments, std::string* output)
{
    // Program paths arrive in Windows form; the shell wants the host form.
    std::string prog(program);
    if (prog.rfind("Z:", 0) == 0) {
        prog = prog.substr(2);
        for (char& c : prog)
            if (c == '\\')
                c = '/';
    }
    std::string cmd = "'" + prog + "' " + std::string(arguments) + " 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    int status = pclose(p);
    if (output)
        *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

} // namespace testing_support
