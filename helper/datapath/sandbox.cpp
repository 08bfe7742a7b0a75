#include "helper/datapath/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/tunnel_document.h"
#include "helper/engine.h"
#include "proxy/limits.h"
#include "tunbridge/limits.h"

// Newer than the headers of some supported distributions; the kernel says what it knows.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif

namespace tarvik::helper::datapath {
namespace {

Error sysError(std::string_view what, int err = errno) {
    return makeError(std::string(what) + ": " + std::strerror(err));
}

// Descriptors are what the connections hold, and the caps bound those: a relay of the core holds
// four at most (client, far side, a splice pipe) and so does a UDP association (control, relay,
// one socket per family); the bridge holds one per TCP session and at most two per UDP flow (a
// handed-over flow's pair counts one on each side). No file size
// limit: standard error may be a log file, and no other file can be opened.
constexpr rlim_t kMaxFiles = 32768;
static_assert(4 * proxy::kMaxConnections + tunbridge::kMaxTcpSessions +
                  2 * tunbridge::kMaxUdpSessions + 1024 <=
              kMaxFiles);
constexpr rlim_t kMaxThreadsAndProcesses = 256;
// Private writable memory (heap, thread stacks, the allocator's arenas as they grow). The data
// path's caps and budgets keep it below this; the limit is for what they do not foresee, so that a
// fault ends this process (the helper keeps the machine blocked and reports it) and not some other
// one the kernel would pick when memory runs out. Measured under a flood of 2300 connections and
// flows (datapath_test): VmData 310 MiB, which scales to about 800 MiB at the caps.
constexpr rlim_t kMaxDataBytes = 1024ull << 20;

Status limitResources() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return sysError("getrlimit");
    files.rlim_max = std::min(files.rlim_max, kMaxFiles);
    files.rlim_cur = files.rlim_max;
    const struct {
        int resource;
        rlimit limit;
        const char* name;
    } limits[] = {
        {RLIMIT_NOFILE, files, "RLIMIT_NOFILE"},
        {RLIMIT_DATA, {kMaxDataBytes, kMaxDataBytes}, "RLIMIT_DATA"},
        {RLIMIT_NPROC, {kMaxThreadsAndProcesses, kMaxThreadsAndProcesses}, "RLIMIT_NPROC"},
        {RLIMIT_CORE, {0, 0}, "RLIMIT_CORE"},
        {RLIMIT_MEMLOCK, {0, 0}, "RLIMIT_MEMLOCK"},
        {RLIMIT_MSGQUEUE, {0, 0}, "RLIMIT_MSGQUEUE"},
    };
    for (const auto& l : limits)
        if (::setrlimit(l.resource, &l.limit) != 0) return sysError(l.name);
    return std::nullopt;
}

Status dropIdentity(const SandboxIdentity& id) {
    if (::setgroups(0, nullptr) != 0) return sysError("setgroups");
    if (::setresgid(id.gid, id.gid, id.gid) != 0) return sysError("setresgid");
    // From root to another uid the kernel clears the permitted, effective and ambient sets.
    if (::setresuid(id.uid, id.uid, id.uid) != 0) return sysError("setresuid");
    uid_t r = 0, e = 0, s = 0;
    if (::getresuid(&r, &e, &s) != 0 || r != id.uid || e != id.uid || s != id.uid)
        return makeError("setresuid: uid did not change");
    // Past this point the process can never gain privileges again, not even through exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return sysError("no-new-privs");
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return sysError("dumpable");
    return std::nullopt;
}

// The ABI that knows every file right confine asks for (refer from 2, truncate from 3).
constexpr long kLandlockFullAbi = 3;

long landlockAbi(int& err) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    err = abi < 0 ? errno : 0;
    return abi;
}

// The ruleset and the network rule as the kernel's ABI 4 has them; older headers lack them.
struct RulesetAttr {
    uint64_t handled_access_fs = 0;
    uint64_t handled_access_net = 0;
};
struct NetPortAttr {
    uint64_t allowed_access = 0;
    uint64_t port = 0;
};
constexpr int kRuleNetPort = 2;       // LANDLOCK_RULE_NET_PORT
constexpr long kFirstNetworkAbi = 4;  // TCP bind and connect rules

// A ruleset that handles every file access right and grants none, and, where the kernel has
// network rules, lets TCP connect only to the server's port and the SOCKS5 listener (the
// bridge's upstream) and bind only the listeners' ports. Kernels without Landlock leave files
// to the seccomp filter, which refuses every open anyway, and addresses to the firewall.
Status confine(const SandboxPorts& ports) {
    int probeErr = 0;
    long abi = landlockAbi(probeErr);
    if (abi < 1) return std::nullopt;
    RulesetAttr attr{};
    attr.handled_access_fs =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
    const bool network = abi >= kFirstNetworkAbi;
    if (network)
        attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    // An older kernel takes only the first member.
    size_t size = network ? sizeof attr : sizeof attr.handled_access_fs;
    int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (fd < 0) return sysError("landlock ruleset");
    auto allow = [fd](uint64_t access, int port) -> Status {
        NetPortAttr rule{access, static_cast<uint64_t>(port)};
        if (::syscall(SYS_landlock_add_rule, fd, kRuleNetPort, &rule, 0) != 0)
            return sysError("landlock port " + std::to_string(port));
        return std::nullopt;
    };
    Status err;
    if (network) {
        if (ports.server != 0) err = allow(LANDLOCK_ACCESS_NET_CONNECT_TCP, ports.server);
        if (!err) err = allow(LANDLOCK_ACCESS_NET_CONNECT_TCP, config::kSocksInboundPort);
        for (int port : {config::kSocksInboundPort, config::kHttpInboundPort})
            if (!err) err = allow(LANDLOCK_ACCESS_NET_BIND_TCP, port);
    }
    long rc = err ? 0 : ::syscall(SYS_landlock_restrict_self, fd, 0);
    int restrictErr = errno;
    ::close(fd);
    if (err) return err;
    if (rc != 0) return sysError("landlock", restrictErr);
    return std::nullopt;
}

struct FilterFree {
    void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

// What the proxy core, the bridge, the C and C++ runtimes and OpenSSL were seen to use, and
// nothing that reaches files, other processes, the kernel's configuration or new programs.
constexpr const char* kAllowed[] = {
    // descriptors and I/O
    "read",
    "write",
    "readv",
    "writev",
    "pread64",
    "pwrite64",
    "close",
    "dup",
    "dup3",
    "fcntl",
    "lseek",
    "fstat",
    "newfstatat",
    "statx",
    "pipe2",
    "splice",
    "tee",
    "eventfd2",
    // sockets (socket() itself below, by family). connect, bind and listen pass their address
    // in memory a filter cannot read: Landlock pins their TCP ports, the firewall the rest.
    "connect",
    "bind",
    "listen",
    "accept",
    "accept4",
    "getsockname",
    "getpeername",
    "getsockopt",
    "setsockopt",
    "shutdown",
    "sendto",
    "recvfrom",
    "sendmsg",
    "recvmsg",
    "sendmmsg",
    "recvmmsg",
    // waiting
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "epoll_pwait2",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "timerfd_create",
    "timerfd_settime",
    "timerfd_gettime",
    "futex",
    "nanosleep",
    "clock_nanosleep",
    "sched_yield",
    // memory and threads
    "brk",
    "mmap",
    "munmap",
    "mprotect",
    "madvise",
    "mremap",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "sched_getaffinity",
    "exit",
    "exit_group",
    // signals (abort() raises one at itself)
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "tgkill",
    "restart_syscall",
    // clocks, identity, randomness
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "getpid",
    "gettid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getresuid",
    "getresgid",
    "getrandom",
    "uname",
    "getrlimit",
};

Status installFilter() {
    // Refused calls fail with EPERM rather than killing the process: a path the list missed
    // must come back as an error the core reports, not as a tunnel that vanishes.
    std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!ctx) return makeError("seccomp: cannot create a filter");
    auto allow = [&](const char* name, unsigned count = 0, const scmp_arg_cmp* args = nullptr) {
        int nr = seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR) return 0;  // not a call on this architecture
        return seccomp_rule_add_array(ctx.get(), SCMP_ACT_ALLOW, nr, count, args);
    };
    for (const char* name : kAllowed)
        if (int rc = allow(name))
            return makeError(std::string("seccomp: ") + name + ": " + std::strerror(-rc));

    // Only internet sockets: no netlink (routes, firewall), no packet sockets, no unix sockets
    // (the system bus).
    for (int family : {AF_INET, AF_INET6}) {
        scmp_arg_cmp arg = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family));
        if (int rc = allow("socket", 1, &arg))
            return makeError(std::string("seccomp: socket: ") + std::strerror(-rc));
    }
    // The bridge hands each TCP connection to the core on a unix stream pair, and each UDP flow
    // on a unix sequenced-packet pair. A pair is connected to itself alone and reaches nothing
    // outside the process, and socket() above still makes no unix socket that could connect to
    // one (the system bus). The type's low bits are the kind; the flags above them are free.
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        scmp_arg_cmp args[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(AF_UNIX)),
                               SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, static_cast<scmp_datum_t>(type))};
        if (int rc = allow("socketpair", 2, args))
            return makeError(std::string("seccomp: socketpair: ") + std::strerror(-rc));
    }
    // Non-blocking mode, readable and queued byte counts, and the terminal check of stdio.
    for (unsigned long request : {FIONBIO, FIONREAD, TIOCOUTQ, TCGETS, FIOCLEX, FIONCLEX}) {
        scmp_arg_cmp arg = SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(request));
        if (int rc = allow("ioctl", 1, &arg))
            return makeError(std::string("seccomp: ioctl: ") + std::strerror(-rc));
    }
    // Threads, never processes. clone3 passes its flags in memory a filter cannot read: it
    // reports itself missing, and the C library falls back to clone, whose flags are checked.
    {
        int nr = seccomp_syscall_resolve_name("clone3");
        if (nr != __NR_SCMP_ERROR) {
            if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), nr, 0))
                return makeError(std::string("seccomp: clone3: ") + std::strerror(-rc));
        }
        scmp_arg_cmp arg = SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD);
        if (int rc = allow("clone", 1, &arg))
            return makeError(std::string("seccomp: clone: ") + std::strerror(-rc));
    }
    // Thread names only.
    for (int option : {PR_SET_NAME, PR_GET_NAME}) {
        scmp_arg_cmp arg = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option));
        if (int rc = allow("prctl", 1, &arg))
            return makeError(std::string("seccomp: prctl: ") + std::strerror(-rc));
    }
    // Reading a limit, never setting one.
    {
        scmp_arg_cmp arg = SCMP_A2(SCMP_CMP_EQ, 0);
        if (int rc = allow("prlimit64", 1, &arg))
            return makeError(std::string("seccomp: prlimit64: ") + std::strerror(-rc));
    }
    if (int rc = seccomp_load(ctx.get()))
        return makeError(std::string("seccomp: load: ") + std::strerror(-rc));
    return std::nullopt;
}

}  // namespace

std::string landlockGapsFor(long abi, int err) {
    // Whatever Landlock misses, the seccomp filter still allows no open, link, rename or
    // truncate: the line says which of the two layers is gone.
    if (abi < 1)
        return std::string("sandbox: landlock unavailable (") +
               (err ? std::strerror(err) : "no ABI") +
               "): the data path's file access is confined by its seccomp filter alone";
    if (abi >= kLandlockFullAbi) return {};
    std::string missing =
        abi < 2 ? "refer (links and renames across directories) and truncate" : "truncate";
    return "sandbox: landlock ABI " + std::to_string(abi) + " cannot restrict " + missing +
           ": for those the data path is confined by its seccomp filter alone";
}

std::string landlockGaps() {
    int err = 0;
    long abi = landlockAbi(err);
    return landlockGapsFor(abi, err);
}

Status enterSandbox(const SandboxIdentity& id, const SandboxPorts& ports) {
    if (id.uid == 0 || id.gid == 0) return makeError("sandbox: refusing to run as root");
    if (auto err = limitResources()) return wrap("sandbox", *err);
    if (auto err = dropIdentity(id)) return wrap("sandbox", *err);
    if (auto err = confine(ports)) return wrap("sandbox", *err);
    if (auto err = installFilter()) return wrap("sandbox", *err);
    return std::nullopt;
}

}  // namespace tarvik::helper::datapath
