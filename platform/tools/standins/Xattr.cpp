// Stand-in for the macOS tool that clears extended attributes: "xattr -c [-r] <path>..." removes
// the user-namespace attributes of each path (and, with -r, of everything below it). Attributes of
// other namespaces need privileges and are left alone. Symbolic links are not followed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/xattr.h>

namespace fs = std::filesystem;

namespace
{
// Lists the file's attribute names, then removes those in the user namespace. It returns false on
// a listing error or on any failed removal, and true when the file system has no extended
// attributes. The l-variants act on a link itself, never on its target.
bool clearUserAttributes (const std::string& path)
{
    // Starts with 4096 bytes and grows fourfold on each ERANGE (4096, 16384, 65536, …) until the
    // whole list fits.
    std::vector<char> names (4096);

    for (;;)
    {
        const auto size = llistxattr (path.c_str(), names.data(), names.size());

        if (size >= 0)
        {
            // Trims the buffer to the reported size, so the loop below walks only the
            // NUL-separated names.
            names.resize ((size_t) size);
            break;
        }

        if (errno == ERANGE)
        {
            names.resize (names.size() * 4);
            continue;
        }

        if (errno == ENOTSUP)
            return true;   // nothing to clear on this file system

        std::fprintf (stderr, "xattr: %s: %s\n", path.c_str(), std::strerror (errno));
        return false;
    }

    bool ok = true;

    for (size_t start = 0; start < names.size();)
    {
        // Each name ends at its NUL; skipping name length plus one moves to the next name.
        const std::string name (names.data() + start);
        start += name.size() + 1;

        // ENODATA means the attribute is already gone, so it is not reported as a failure.
        if (name.rfind ("user.", 0) == 0 && lremovexattr (path.c_str(), name.c_str()) != 0 && errno != ENODATA)
        {
            std::fprintf (stderr, "xattr: %s: %s: %s\n", path.c_str(), name.c_str(), std::strerror (errno));
            ok = false;
        }
    }

    return ok;
}
}

int main (int argc, char** argv)
{
    bool clear = false, recursive = false;
    std::vector<std::string> paths;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);

        // Options are read only before the first path, and letters may be combined, as in "-cr"; a
        // lone "-" counts as a path.
        if (arg.size() > 1 && arg[0] == '-' && paths.empty())
        {
            for (size_t k = 1; k < arg.size(); ++k)
            {
                if (arg[k] == 'c')      clear = true;
                else if (arg[k] == 'r') recursive = true;
                else
                {
                    std::fprintf (stderr, "xattr: unsupported option -%c\n", arg[k]);
                    return 2;
                }
            }
        }
        else
        {
            paths.push_back (arg);
        }
    }

    // Without -c there is nothing to do, so it is a usage error, exit 2.
    if (! clear || paths.empty())
    {
        std::fprintf (stderr, "usage: xattr -c [-r] file [file ...]\n");
        return 2;
    }

    bool ok = true;

    for (const auto& path : paths)
    {
        std::error_code error;

        // Uses the link's own status, so a dangling link still counts as existing.
        if (! fs::exists (fs::symlink_status (path, error)))
        {
            std::fprintf (stderr, "xattr: No such file: %s\n", path.c_str());
            ok = false;
            continue;
        }

        // The clearing runs before the && so every path is processed even after an earlier
        // failure.
        ok = clearUserAttributes (path) && ok;

        // A link to a directory is not descended into, because symlink_status reports the link
        // itself.
        if (recursive && fs::is_directory (fs::symlink_status (path, error)))
        {
            // Unreadable directories are skipped; any other iteration error ends the walk of this
            // path and is reported below.
            for (fs::recursive_directory_iterator it (path, fs::directory_options::skip_permission_denied, error), end;
                 ! error && it != end; it.increment (error))
                ok = clearUserAttributes (it->path().string()) && ok;

            if (error)
            {
                std::fprintf (stderr, "xattr: %s: %s\n", path.c_str(), error.message().c_str());
                ok = false;
            }
        }
    }

    // Exit 1 when any path failed, otherwise 0.
    return ok ? 0 : 1;
}
