// Opening an application bundle as the desktop platform's `open` command does for the two
// forms this system uses: `open -g -a BUNDLE` (start the application in the background) and
// `open -a BUNDLE URL` (hand it a URL). Here that means starting the bundle's executable,
// "Contents/MacOS/" followed by the CFBundleExecutable of its Info.plist, detached in a session
// of its own with its standard streams on the null device, and the URL as its one argument.
// Like `open`, it returns once the application has the request: whether the executable
// started, never how long it runs. A thread of its own reaps the executable when it ends.
#pragma once

#include <string>
#include <vector>

namespace zelkor::macos {

inline constexpr const char* kOpenProgram = "/usr/bin/open";

// Carries out `args`, the arguments after the program name: "-g" (optional, and only without a
// URL), "-a", the bundle path, then optionally the URL. The executable inherits this process's
// environment without the variables named in `unset_env`. Returns 0 when the executable
// started; else the error number of the failure: EINVAL for other arguments, ENOEXEC for a
// bundle whose property list names no executable, or the system's error of starting it.
int OpenApplication(const std::vector<std::string>& args, const std::vector<std::string>& unset_env);

}  // namespace zelkor::macos
