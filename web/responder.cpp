#include "web/responder.h"

#include <fcgiapp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/failure.h"
#include "platform/process.h"
#include "platform/std_io.h"
#include "web/answer.h"
#include "web/listen_socket.h"
#include "web/metrics.h"
#include "web/resident.h"

namespace wickerbell {

namespace {

// An idle thread looks up from accept() this often to see whether it is to stop.
constexpr int kAcceptWakeMilliseconds = 500;
// A web server that stops reading an answer holds its thread no longer than this.
constexpr int kSendTimeoutMilliseconds = 10000;

// The settings every thread answers with, and the stop flag.
struct Shared {
    ResidentSettings settings;
    std::atomic<bool> stopping{false};
    void Load() { settings.Load(); }
    std::shared_ptr<const ResidentReading> Current() const { return settings.Current(); }
};

bool SetTimeout(int fd, int option, int milliseconds) {
    timeval timeout{.tv_sec = milliseconds / 1000, .tv_usec = (milliseconds % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

void LogSystemFailure(const std::string& what) {
    LogError(what + ": " + ErrorText(errno));
}

// libfcgi's FCGX_OpenSocket ends the process on a failed bind; binding here reports why.
int BindUnixSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        LogError("unix socket path \"" + LogValue(path) + "\" is empty or too long");
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    struct stat info {};
    // Only a socket left by an earlier run is taken away, never another kind of file.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        ::unlink(path.c_str()) != 0) {
        LogSystemFailure(path + ": unlink");
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogSystemFailure("socket");
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        LogSystemFailure(path + ": bind");
        static_cast<void>(::close(fd));  // never used; its close loses nothing
        return -1;
    }
    return fd;
}

int ListenSocket(const ResponderOptions& options) {
    if (options.listen.starts_with("unix:")) return BindUnixSocket(options.listen.substr(5));
    if (!options.listen.empty()) return BindTcpSocket(options.listen, SocketWaits::kBlocking);
    // A FastCGI server hands the listening socket over as descriptor 0; systemd as its first.
    const int systemd = SystemdSocket();
    const int fd = systemd >= 0 ? systemd : 0;
    if (IsListeningSocket(fd)) return fd;
    LogError("descriptor " + std::to_string(fd) +
             " is no listening socket: start wickerbell-fcgi with --listen, from spawn-fcgi, "
             "a web server or a systemd socket");
    return -1;
}

std::size_t ParameterBytes(const FCGX_Request& request) {
    std::size_t bytes = 0;
    for (char** parameter = request.envp; parameter != nullptr && *parameter != nullptr;
         ++parameter) {
        bytes += std::strlen(*parameter);
    }
    return bytes;
}

void Send(FCGX_Request& request, const WebResponse& response) {
    const std::string text = CgiResponseText(response);
    if (FCGX_PutStr(text.data(), static_cast<int>(text.size()), request.out) < 0 ||
        FCGX_FFlush(request.out) < 0) {
        const int error = FCGX_GetError(request.out);
        LogError("writing the answer: " +
                 (error > 0 ? ErrorText(error) : std::string("FastCGI protocol error")) +
                 (response.exitStatus == kExitOk ? " (the hit itself was counted)" : ""));
    }
}

// Parameters beyond the bound: 431, and the connection is not kept for another request.
void RefuseParameters(FCGX_Request& request, std::size_t bytes, WebMetrics* metrics) {
    WebResponse response;
    response.status = 431;
    response.exitStatus = kExitRefused;
    response.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}};
    response.body = "Request header fields too large\n";
    LogError("refused a request with " + std::to_string(bytes) + " bytes of parameters (at most " +
             std::to_string(kMaxResponderParameterBytes) + ")");
    request.keepConnection = 0;
    if (metrics != nullptr) metrics->CountAnswer(response);
    Send(request, response);
}

void Answer(FCGX_Request& request, const Shared& shared) {
    const std::shared_ptr<const ResidentReading> reading = shared.Current();
    if (const std::size_t bytes = ParameterBytes(request); bytes > kMaxResponderParameterBytes) {
        RefuseParameters(request, bytes, reading->context.metrics);
        return;
    }
    WebRequest web = WebRequestFromVariables(
        [&request](const char* name) { return FCGX_GetParam(name, request.envp); });
    web.forwardedFor = JoinedVariable(request.envp, "HTTP_X_FORWARDED_FOR");
    const WebResponse response = AnswerWebRequest(web, reading->context);
    for (const std::string& line : response.logLines) LogError(line);
    Send(request, response);
}

// Keeps the count of open connections level with whether this thread's request holds one:
// libfcgi keeps a web server's connection open between its requests when it asks to.
class HeldConnection {
public:
    explicit HeldConnection(WebMetrics& metrics) : metrics_(metrics) {}
    ~HeldConnection() { Note(false); }
    void Note(bool open) {
        if (open == held_) return;
        held_ = open;
        metrics_.CountConnection(open ? 1 : -1);
    }

private:
    WebMetrics& metrics_;
    bool held_ = false;
};

void Serve(int listenFd, Shared& shared) {
    FCGX_Request request;
    if (FCGX_InitRequest(&request, listenFd, FCGI_FAIL_ACCEPT_ON_INTR) != 0) {
        LogError("cannot set up a FastCGI request");
        shared.stopping = true;
        return;
    }
    HeldConnection held(shared.settings.metrics());
    while (!shared.stopping) {
        const int accepted = FCGX_Accept_r(&request);
        held.Note(request.ipcFd >= 0);
        if (accepted == -EAGAIN || accepted == -EWOULDBLOCK || accepted == -EINTR) continue;
        if (accepted < 0) {
            LogError("accepting a request: " + (accepted > -1000
                                                    ? ErrorText(-accepted)
                                                    : std::string("FastCGI protocol error")));
            // Out of descriptors, say: others may free some; do not spin meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptWakeMilliseconds));
            continue;
        }
        if (!SetTimeout(request.ipcFd, SO_SNDTIMEO, kSendTimeoutMilliseconds)) {
            LogSystemFailure("setting the send timeout");
        }
        try {
            Answer(request, shared);
        } catch (const std::exception& failure) {
            LogError(std::string("a request failed: ") + failure.what());
        } catch (...) {
            LogError("a request failed: an unknown exception");
        }
        FCGX_Finish_r(&request);
        held.Note(request.ipcFd >= 0);
    }
    FCGX_Free(&request, 0);
}

}  // namespace

bool ParseResponderOptions(const std::vector<std::string>& arguments, ResponderOptions& options,
                           std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option != "--listen" && option != "--threads") {
            error = "unknown option \"" + LogValue(option) + "\"";
            return false;
        }
        if (i + 1 == arguments.size()) {
            error = option + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
        if (option == "--listen") {
            if (value != "unix:" && value.starts_with("unix:")) {
                options.listen = value;
                continue;
            }
            if (!IsHostAndPort(value)) {
                error = "--listen takes unix:PATH or HOST:PORT, not \"" + LogValue(value) + "\"";
                return false;
            }
            options.listen = value;
            continue;
        }
        int threads = 0;
        const auto [end, failure] =
            std::from_chars(value.data(), value.data() + value.size(), threads);
        if (failure != std::errc() || end != value.data() + value.size() || threads < 1 ||
            threads > kMaxResponderThreads) {
            error = "--threads takes 1 to " + std::to_string(kMaxResponderThreads);
            return false;
        }
        options.threads = threads;
    }
    return true;
}

int RunResponder(const ResponderOptions& options) {
    // A web server that closed its end must cost a failed write, not the process.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) LogSystemFailure("ignoring SIGPIPE");
    // Blocked (again: main did so first) before any thread starts, so every thread inherits the
    // mask and only sigwait below takes them: no work ever happens in a signal handler.
    const sigset_t signals = ResidentSignals();
    if (const int error = BlockResidentSignals()) {
        LogError("blocking signals: " + ErrorText(error));
        return kResponderInternalError;
    }
    // A large block (libfcgi takes one per parameter, the stats page a few) goes back to the
    // system when freed.
    KeepLargeBlocksApart();
    if (FCGX_Init() != 0) {
        LogError("cannot set up libfcgi");
        return kResponderInternalError;
    }
    const int listenFd = ListenSocket(options);
    if (listenFd < 0) return kResponderNoSocket;
    // accept() gives up after this long, so an idle thread notices a stop.
    if (!SetTimeout(listenFd, SO_RCVTIMEO, kAcceptWakeMilliseconds)) {
        LogSystemFailure("setting the accept timeout");
        return kResponderNoSocket;
    }
    Shared shared;
    shared.Load();
    std::vector<std::thread> threads;
    int status = kResponderStopped;
    try {
        threads.reserve(static_cast<std::size_t>(options.threads));
        for (int i = 0; i < options.threads; ++i) {
            threads.emplace_back(Serve, listenFd, std::ref(shared));
        }
        while (!shared.stopping && !WaitForSignal(signals, shared.settings)) {
        }
    } catch (const std::exception& failure) {
        // Never unwind past joinable threads (std::terminate): stop them as at a SIGTERM.
        LogError(std::string("stopping: ") + failure.what());
        status = kResponderInternalError;
    }
    shared.stopping = true;
    for (std::thread& thread : threads) thread.join();
    return status;
}

}  // namespace wickerbell
