// Path texts handled the way the desktop platform's path helpers handle them: standardizing,
// resolving symbolic links, making the path of a file URL, and taking components apart. They
// work on texts only (apart from symlink resolution, which asks the file system), so a path that
// does not exist can still be standardized.
#pragma once

#include <string>
#include <string_view>

namespace zelkor::macos {

// Expands a leading "~" or "~user", drops empty and "." components and a trailing "/", and in an
// absolute path folds ".." into its parent (".." above the root stays at the root). A relative
// path stays relative. The empty text stays empty; a text that would come out empty ("." or
// "./") stays ".".
std::string StandardizePath(std::string_view path);

// The standardized path with every symbolic link in its existing leading part resolved; the part
// that does not exist is appended as it is. Relative paths are resolved against the current
// folder.
std::string ResolveSymlinksInPath(std::string_view path);

// The path of the file URL made from `path`: a relative path is resolved against the process's
// current folder, empty and "." components and a trailing "/" are dropped; ".." stays.
std::string FileUrlPath(std::string_view path);

// "file://" followed by the percent-encoded path (a "/" is appended for folders).
std::string FileUrlText(std::string_view absolute_path, bool is_directory);

// The path of a "file://" URL text, percent-decoded and without a trailing "/"; the empty text
// for other URLs.
std::string FilePathFromUrlText(std::string_view url);

// The last component ("" for "/" and for the empty text).
std::string LastPathComponent(std::string_view path);

// The path without its last component: "/a/b" gives "/a", "/a" gives "/", "a" gives "".
std::string DeletingLastPathComponent(std::string_view path);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace zelkor::macos
