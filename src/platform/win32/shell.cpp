// The Windows shell: special folders and the shell link object.
#include "platform/files.h"
#include "platform/shell.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>

namespace platform {
namespace {

// Owns one COM reference and releases it at the end of the scope, on early returns too. The
// pointer is open so that COM calls can fill it. Pass it by reference: a copy would release the
// same reference a second time.
template <class T>
struct com_ptr {
    T* p = nullptr;
    ~com_ptr()
    {
        if (p)
            p->Release();
    }
};

bool wide_path(std::string_view path, WCHAR (&out)[MAX_PATH])
{
    std::string s(path);
    // The length -1 converts the terminating null too, so a path has room for 259 UTF-16 units; a
    // longer one fails and is not cut short.
    return MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, out, MAX_PATH) != 0;
}

// COM for the calling thread; a thread initialised before is fine too. It
// stays initialised: the link object may be asked for again.
bool com_ready() { return !FAILED(CoInitialize(nullptr)); }

std::string text_of(const char* buffer) { return std::string(buffer); }

// A new shell link object and its file-persistence interface.
bool link_object(com_ptr<IShellLinkA>& sl, com_ptr<IPersistFile>& pf)
{
    // The order matters: COM must be ready before the object is made, and the file interface is
    // asked of that object. If a step fails, the com_ptr arguments release what was obtained so
    // far.
    return com_ready() &&
           SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                      reinterpret_cast<void**>(&sl.p))) &&
           SUCCEEDED(sl.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf.p)));
}

class Win32Shell final : public Shell {
public:
    bool special_folder(std::uint32_t csidl, std::string& out) override
    {
        out.clear();
        LPITEMIDLIST list = nullptr;
        // The shell allocates the item list and the caller has to free it, which happens below
        // whether or not the list has a path.
        if (FAILED(SHGetSpecialFolderLocation(nullptr, static_cast<int>(csidl), &list)) || !list)
            return false;
        char buffer[MAX_PATH] = {};
        bool ok = SHGetPathFromIDListA(list, buffer) != FALSE;
        CoTaskMemFree(list);
        if (ok)
            out = buffer;
        // A folder that is no part of the file system has an item list but no path, and counts as
        // not found.
        return ok && !out.empty();
    }

    bool save_link(std::string_view link_file, const shell_link_t& link) override
    {
        com_ptr<IShellLinkA> sl;
        com_ptr<IPersistFile> pf;
        if (!link_object(sl, pf))
            return false;
        sl.p->SetPath(link.target.c_str());
        // Optional fields that are not given are not set at all, so the new link keeps the shell's
        // defaults for them.
        if (link.description)
            sl.p->SetDescription(link.description->c_str());
        if (link.icon_file)
            sl.p->SetIconLocation(link.icon_file->c_str(), link.icon_index);
        if (link.working_directory)
            sl.p->SetWorkingDirectory(link.working_directory->c_str());
        if (link.arguments)
            sl.p->SetArguments(link.arguments->c_str());
        // Up to here the setters changed only the object in memory; the file is written by Save().
        WCHAR wide[MAX_PATH];
        if (!wide_path(link_file, wide))
            return false;
        return SUCCEEDED(pf.p->Save(wide, TRUE));
    }

    bool load_link(std::string_view link_file, shell_link_t& out) override
    {
        com_ptr<IShellLinkA> sl;
        com_ptr<IPersistFile> pf;
        WCHAR wide[MAX_PATH];
        if (!link_object(sl, pf) || !wide_path(link_file, wide) || FAILED(pf.p->Load(wide, STGM_READ)))
            return false;
        char buffer[1024];
        // Filled apart from out and moved over at the end, so a failed load leaves the caller's
        // record alone.
        shell_link_t link;
        // Emptied before each getter: one that writes nothing then yields an empty text and not
        // the field read before it.
        buffer[0] = 0;
        // The raw path is the one stored in the link, with environment variables left unexpanded.
        sl.p->GetPath(buffer, sizeof buffer, nullptr, SLGP_RAWPATH);
        link.target = text_of(buffer);
        buffer[0] = 0;
        sl.p->GetArguments(buffer, sizeof buffer);
        // Set even when the text is empty, as are the other optional fields, so a loaded link does
        // not tell a missing field from an empty one.
        link.arguments = text_of(buffer);
        buffer[0] = 0;
        sl.p->GetWorkingDirectory(buffer, sizeof buffer);
        link.working_directory = text_of(buffer);
        buffer[0] = 0;
        sl.p->GetDescription(buffer, sizeof buffer);
        link.description = text_of(buffer);
        buffer[0] = 0;
        int index = 0;
        sl.p->GetIconLocation(buffer, sizeof buffer, &index);
        link.icon_file = text_of(buffer);
        link.icon_index = index;
        out = std::move(link);
        return true;
    }
};

} // namespace

Shell& Shell::real()
{
    static Win32Shell instance;
    return instance;
}

} // namespace platform
