// Helpers shared by the export tests: scratch folders, file contents, the
// independent readers under tests/readers, a child process with a small file-size
// limit (a full disk that works even as root), and the names of files created in a
// folder (inotify).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace export_test {

// A fresh, empty folder under the test scratch directory.
inline std::string freshDir(const std::string& name)
{
    const std::string root = TINDRA_TEST_SCRATCH;
    const std::string dir = root + "/" + name;
    ::mkdir(root.c_str(), 0755);
    const std::string wipe = "rm -rf '" + dir + "'";
    if (std::system(wipe.c_str()) != 0 || ::mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot prepare " + dir);
    return dir;
}

inline std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// True when some entry of the folder is an export temporary file.
inline bool hasTemporaryFile(const std::string& dir)
{
    for (const std::string& name : listDir(dir))
        if (name.find(".brelwick-") != std::string::npos)
            return true;
    return false;
}

inline bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// What the action threw, or "" when it returned.
inline std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Runs the action in a child process prepared by setup (which returns false when it
// could not prepare it). Returns what the action threw, or "" when it returned.
inline std::string messageInChild(const std::function<bool()>& setup, const std::function<void()>& action)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string message = "child setup failed";
        if (setup())
            message = "<" + messageOf(action) + ">";
        const ssize_t written = ::write(fds[1], message.data(), message.size());
        ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0)
        message.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.size() < 2 || message.front() != '<')
        throw std::runtime_error("prepared child failed: " + message);
    return message.substr(1, message.size() - 2);
}

// Runs the action in a child process whose files may not grow beyond limitBytes;
// SIGXFSZ is ignored so that a write past the limit fails with EFBIG (as on a full
// disk) instead of killing the child. Returns what the action threw, or "" when it returned.
inline std::string messageWithFileSizeLimit(rlim_t limitBytes, const std::function<void()>& action)
{
    return messageInChild(
        [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{limitBytes, limitBytes};
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        action);
}

// Runs the action in a child process where every flush of a file to its device (fsync,
// fdatasync) fails with EIO, as on a failing disk or a network share that lost its
// server; everything else works. A seccomp filter does it, so it needs no privileges.
inline std::string messageWithFailingDeviceFlush(const std::function<void()>& action)
{
    return messageInChild(
        [] {
#if defined(__x86_64__)
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
            };
            sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
            return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
            return false;
#endif
        },
        action);
}

// Splits an export temporary name "<target>.brelwick-<signed count>[-<n>].tmp"; returns
// false when the name has another shape. counter receives n (empty when absent).
inline bool splitTemporaryName(const std::string& name, const std::string& target, std::string& counter)
{
    const std::string prefix = target + ".brelwick-";
    const std::string suffix = ".tmp";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
        || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!middle.empty() && middle[0] == '-')
        middle.erase(0, 1);
    const size_t dash = middle.find('-');
    const std::string count = middle.substr(0, dash);
    counter = dash == std::string::npos ? "" : middle.substr(dash + 1);
    auto digits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    return digits(count) && (dash == std::string::npos || digits(counter));
}

// Names of the files created in (or renamed out of) the folder while the action ran.
inline std::vector<std::string> namesCreatedDuring(const std::string& dir, const std::function<void()>& action)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0)
        throw std::runtime_error("inotify unavailable");
    try {
        action();
    } catch (...) {
        ::close(fd);
        throw;
    }
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0)
                names.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
    return names;
}

// Debian's interpreter carries the python3-mido package; another python3 on the PATH may not.
inline std::string python()
{
    return exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

inline std::string readerScript(const std::string& name)
{
    std::string here = __FILE__;  // .../tests/unit/ExportTestSupport.hpp
    here = here.substr(0, here.rfind('/'));
    here = here.substr(0, here.rfind('/'));
    return here + "/readers/" + name;
}

// Runs an independent reader on a file; its standard output, or a test failure.
inline std::string runReader(const std::string& script, const std::string& arguments)
{
    const std::string command = python() + " '" + readerScript(script) + "' " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0)
        ADD_FAILURE() << command << " failed:\n" << out;
    return out;
}

} // namespace export_test
