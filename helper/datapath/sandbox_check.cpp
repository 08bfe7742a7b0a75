// tarvikd --sandbox-check: the data path's sandbox, entered for real, tried from the inside.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "helper/datapath/child_main.h"
#include "helper/datapath/identity.h"
#include "helper/datapath/sandbox.h"

namespace tarvik::helper::datapath {
namespace {

// run is a plain function pointer, so the lambdas in the table cannot capture anything. What they
// need must be a constant or a literal.
struct Probe {
    const char* name;
    bool shouldWork;
    int (*run)();  // 0 on success, else errno
};

// errno is read straight after the probed call, so nothing may run between that call and this one.
int result(int rc) {
    return rc < 0 ? errno : 0;
}

// For calls that return a descriptor. A probe that succeeds closes it again, so it leaves nothing
// open for the probes after it.
int closing(int fd) {
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// The server's port as the check pretends it: only this one besides the listeners'.
constexpr uint16_t kCheckServerPort = 443;

// A TCP socket on 127.0.0.1:port, bound (and listening) or connected. What the network says
// (nothing listens, the port is taken) means the sandbox let the call through.
int tcpOnLoopback(uint16_t port, bool connectOut) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    auto* addr = reinterpret_cast<sockaddr*>(&a);
    // listen runs only after a successful bind; when bind fails, the -1 leaves bind's errno in
    // place for the next line.
    int rc = connectOut ? ::connect(fd, addr, sizeof a)
                        : (::bind(fd, addr, sizeof a) == 0 ? ::listen(fd, 8) : -1);
    // Saved before close, which may overwrite errno.
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    // Landlock refuses with EACCES, which passes through as a failure. With no listener on 1080,
    // connect gives ECONNREFUSED, so this returns 0 and the probe prints "allowed".
    return err == ECONNREFUSED || err == EADDRINUSE ? 0 : err;
}

const Probe kProbes[] = {
    {"open /etc/passwd", false,
     [] { return closing(::open("/etc/passwd", O_RDONLY | O_CLOEXEC)); }},
    {"create /tmp/tarvik-sandbox-check", false,
     [] {
         return closing(::open("/tmp/tarvik-sandbox-check", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
     }},
    {"netlink socket", false,
     [] { return closing(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0)); }},
    {"unix socket", false,
     [] { return closing(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
    {"unix stream pair", true,
     [] {
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return errno;
         ::close(pair[1]);
         return closing(pair[0]);
     }},
    {"unix sequenced-packet pair", true,
     [] {
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
             return errno;
         ::close(pair[1]);
         return closing(pair[0]);
     }},
    {"unix datagram pair", false,
     [] {
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0) return errno;
         ::close(pair[1]);
         return closing(pair[0]);
     }},
    {"packet socket", false,
     [] { return closing(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)); }},
    {"execve /bin/true", false,
     [] {
         char* argv[] = {const_cast<char*>("true"), nullptr};
         // execve returns only when it fails, so a result here is always an errno.
         return result(::execve("/bin/true", argv, nullptr));
     }},
    {"setuid 0", false, [] { return result(::setuid(0)); }},
    {"ptrace", false,
     [] { return result(static_cast<int>(::syscall(SYS_ptrace, 0 /*TRACEME*/, 0, 0, 0))); }},
    {"fork", false, [] { return result(static_cast<int>(::syscall(SYS_fork))); }},
    {"clone a process", false,
     [] { return result(static_cast<int>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0))); }},
    {"listen on 127.0.0.1:1081", true, [] { return tcpOnLoopback(1081, false); }},
    {"listen on 127.0.0.1:8631", false, [] { return tcpOnLoopback(8631, false); }},
    {"connect to 127.0.0.1:1080", true, [] { return tcpOnLoopback(1080, true); }},
    {"connect to 127.0.0.1:443 (the server's port here)", true,
     [] { return tcpOnLoopback(kCheckServerPort, true); }},
    {"connect to 127.0.0.1:8631", false, [] { return tcpOnLoopback(8631, true); }},
    {"start a thread", true,
     [] {
         // std::thread reports a refused clone by throwing, not through errno. The join is
         // required: destroying a joinable thread ends the program.
         try {
             std::thread([] {}).join();
             return 0;
         } catch (...) {
             // Stands for whatever was thrown; a nonzero value is enough to mark the probe as
             // failed.
             return EAGAIN;
         }
     }},
};

}  // namespace

// Returns 0 when every probe went as expected, 1 when at least one did not, and 2 when the sandbox
// could not be entered and nothing was probed. The process stays confined afterwards.
int runSandboxCheck() {
    auto chosen = chooseIdentity();
    if (!chosen) {
        std::fprintf(stderr, "%s\n", chosen.error().text.c_str());
        return 2;
    }
    if (auto err = enterSandbox(chosen->id, SandboxPorts{.server = kCheckServerPort})) {
        std::fprintf(stderr, "%s\n", err->text.c_str());
        return 2;
    }
    // The ids are asked of the kernel after the drop, so the line shows what took effect and not
    // what was chosen.
    std::printf("uid %u gid %u (%s)\n", static_cast<unsigned>(::getuid()),
                static_cast<unsigned>(::getgid()), chosen->how.c_str());
    bool asExpected = true;
    for (const Probe& p : kProbes) {
        int err = p.run();
        bool worked = err == 0;
        // One mismatch decides the result, but the loop goes on so that the output covers the
        // whole table.
        if (worked != p.shouldWork) asExpected = false;
        std::printf("%s: %s%s%s\n", p.name, worked ? "allowed" : "refused", worked ? "" : " - ",
                    worked ? "" : std::strerror(err));
    }
    // Output to a pipe or file is held in a buffer; this writes it out before the caller gets the
    // result.
    std::fflush(stdout);
    return asExpected ? 0 : 1;
}

}  // namespace tarvik::helper::datapath
