// engine-sim: a stand-in for the backup engine, for the demo and the tests.
//
// It listens where the engine listens (127.0.0.1:9560), answers the service's
// opening line, plays a script of commands, logs every line both ways and can
// act as a small backup engine that fetches the journal, acknowledges it and
// reports the files it "backed up" as synchronised. It is a Linux tool and a
// peer outside the system: it shares no code with the service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string address = "127.0.0.1";
    int port = 9560;
    std::string scriptFile;
    std::string trayScriptFile;
    std::string logFile;
    std::string greeting = "connect ok";
    bool backup = false;
    std::string syncFolder;
    std::string ifolderFile;
    bool sendIfolder = false;
    int pollMs = 2000;
    int replyTimeoutMs = 30000;
    bool once = false;
    bool exitAfterScript = false;
};

void usage()
{
    std::cerr <<
        "usage: engine-sim [options]\n"
        "  --listen ADDR:PORT     where to listen (default 127.0.0.1:9560)\n"
        "  --script FILE          command lines to send once the service is identified\n"
        "  --tray-script FILE     lines to send to a tray connection\n"
        "  --log FILE             log of every line received (<) and sent (>)\n"
        "  --greeting TEXT        answer to the opening line (default \"connect ok\")\n"
        "  --backup               poll get_data, acknowledge, report sync_state 2\n"
        "  --sync-folder PATH     the sync folder (DOS path) for --backup; without it,\n"
        "                         entries flagged refresh count as inside\n"
        "  --ifolder-file FILE    write the sync folder into FILE (as ifolder.db) at start\n"
        "  --send-ifolder         send \"ifolder_path PATH\" after the opening line\n"
        "  --poll-ms N            pause between get_data polls (default 2000)\n"
        "  --reply-timeout-ms N   how long to wait for a reply (default 30000)\n"
        "  --once                 exit when the first service connection ends\n"
        "  --exit-after-script    close the connection and exit once the script is done\n";
}

std::mutex g_logLock;
FILE* g_log = nullptr;
std::atomic<bool> g_stop{false};

void logLine(const std::string& prefix, const std::string& text)
{
    std::lock_guard<std::mutex> g(g_logLock);
    FILE* out = g_log ? g_log : stdout;
    std::fprintf(out, "%s%s\n", prefix.c_str(), text.c_str());
    std::fflush(out);
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string firstToken(const std::string& line)
{
    size_t end = line.find_first_of(" \t");
    return lower(line.substr(0, end));
}

// One TCP connection: lines in, lines out.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd)
    {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd_); }

    // The next line without its line feed; nullopt when the peer is gone or
    // nothing came within the time-out.
    std::optional<std::string> readLine(int timeoutMs, bool* timedOut = nullptr)
    {
        if (timedOut) *timedOut = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (closed_) return std::nullopt;
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (timeoutMs >= 0 && left <= 0) {
                if (timedOut) *timedOut = true;
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, timeoutMs < 0 ? 500 : std::min(left, 500));
            if (r < 0 && errno != EINTR) { closed_ = true; continue; }
            if (g_stop) { closed_ = true; continue; }
            if (r <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) { closed_ = true; continue; }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    bool send(const std::string& line)
    {
        std::string out = line + "\n";
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    bool closed() const { return closed_; }

private:
    int fd_;
    std::string buffer_;
    bool closed_ = false;
};

class ServiceSession {
public:
    ServiceSession(Connection& c, const Options& o) : conn_(c), opt_(o) {}

    bool sendLogged(const std::string& line)
    {
        logLine("> ", line);
        if (!conn_.send(line)) {
            logLine("# ", "send failed");
            return false;
        }
        return true;
    }

    // Reads one reply line and logs it; false when none came.
    std::optional<std::string> reply()
    {
        bool timedOut = false;
        auto line = conn_.readLine(opt_.replyTimeoutMs, &timedOut);
        if (line) logLine("< ", *line);
        else if (timedOut) logLine("# ", "no reply in time");
        return line;
    }

    // Sends get_status and logs every line before its answer: the replies of
    // whatever was sent before. The fence itself is not logged as a reply.
    bool fence()
    {
        if (!conn_.send("get_status")) return false;
        while (true) {
            bool timedOut = false;
            auto line = conn_.readLine(opt_.replyTimeoutMs, &timedOut);
            if (!line) {
                logLine("# ", timedOut ? "no reply in time" : "connection closed");
                return false;
            }
            if (firstToken(*line) == "status") {
                logLine("# fence ", *line);
                return true;
            }
            logLine("< ", *line);
        }
    }

    // Script lines: "#" comments and blank lines are skipped; "@send TEXT"
    // sends TEXT as it is and reads nothing (void list lines, empty lines);
    // "@fence" collects pending replies; "@close" ends the connection;
    // "@write FILE" appends a line to the host file FILE (a change made by the
    // engine's own process); "@wait FILE" holds the script until FILE exists
    // (at most the reply time-out); any
    // other line is a command, sent and followed by a fence, except inside a
    // set_filters or backup_set list, whose replies are collected after the
    // announced number of item lines.
    bool runScript(const std::vector<std::string>& script)
    {
        long pendingItems = 0;
        for (const std::string& raw : script) {
            std::string line = raw;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            if (line.rfind("@send", 0) == 0) {
                if (!sendLogged(line.size() > 6 ? line.substr(6) : std::string())) return false;
                continue;
            }
            if (line == "@fence") {
                if (!fence()) return false;
                continue;
            }
            if (line == "@close") return false;
            if (line.rfind("@write ", 0) == 0) {
                // A file change made by the engine's own process.
                std::ofstream(line.substr(7), std::ios::app) << "written by the engine\n";
                logLine("# ", "wrote " + line.substr(7));
                continue;
            }
            if (line.rfind("@wait ", 0) == 0) {
                // Holds the script (and the backup polling after it) until
                // FILE exists, so a test can look at the journal in between.
                const std::string file = line.substr(6);
                logLine("# ", "waiting for " + file);
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt_.replyTimeoutMs);
                while (::access(file.c_str(), F_OK) != 0) {
                    if (std::chrono::steady_clock::now() > until) {
                        logLine("# ", "gave up waiting for " + file);
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                continue;
            }
            if (!sendLogged(line)) return false;
            if (pendingItems > 0) {
                if (--pendingItems == 0 && !fence()) return false;
                continue;
            }
            std::string word = firstToken(line);
            if (word == "get_status") {  // its answer is the reply: a fence would take it
                if (!reply()) return false;
                continue;
            }
            if (word == "set_filters" || word == "backup_set") {
                std::istringstream in(line.substr(word.size()));
                long n = 0;
                in >> n;
                if (n > 0) {
                    pendingItems = n;
                    continue;
                }
            }
            if (!fence()) return false;
        }
        if (pendingItems > 0) logLine("# ", "script ended inside a list");
        return true;
    }

    struct Entry {
        long long index = 0;
        std::string op, flags, path;
    };

    static bool insideSyncFolder(const std::string& path, const std::string& folder)
    {
        if (folder.empty() || path.size() <= folder.size()) return false;
        return lower(path.substr(0, folder.size())) == lower(folder) && path[folder.size()] == '\\';
    }

    // One round of the backup engine: fetch, acknowledge, report.
    bool backupRound()
    {
        if (!sendLogged("get_data")) return false;
        auto header = reply();
        if (!header) return false;
        size_t eq = header->find('=');
        long count = eq == std::string::npos ? 0 : std::atol(header->c_str() + eq + 1);
        std::vector<Entry> entries;
        for (long i = 0; i < count; ++i) {
            auto line = reply();
            if (!line) return false;
            std::vector<std::string> f;
            std::string field;
            std::istringstream in(*line);
            while (std::getline(in, field, '\t')) f.push_back(field);
            if (f.size() < 9) continue;
            Entry e;
            e.index = std::atoll(f[0].c_str());
            e.op = f[2];
            e.flags = f[3];
            e.path = f[8];
            entries.push_back(e);
        }
        if (entries.empty()) return true;
        long long last = 0;
        for (auto& e : entries) last = std::max(last, e.index);
        if (!sendLogged("last_processed_index " + std::to_string(last)) || !reply()) return false;
        std::vector<std::string> done;
        for (auto& e : entries) {
            std::string flags = " " + e.flags + " ";
            bool isDir = flags.find(" dir ") != std::string::npos;
            // Without a folder of its own, the service's refresh flag says what lies in the sync folder.
            bool inside = opt_.syncFolder.empty() ? flags.find(" refresh ") != std::string::npos
                                                  : insideSyncFolder(e.path, opt_.syncFolder);
            if (isDir || e.op == "delete" || e.op == "nop" || !inside) continue;
            if (std::find(done.begin(), done.end(), e.path) != done.end()) continue;
            done.push_back(e.path);
            if (!sendLogged("sync_state 2 " + e.path) || !reply()) return false;
        }
        return true;
    }

    void run(const std::vector<std::string>& script, bool runScriptNow)
    {
        if (opt_.sendIfolder && !opt_.syncFolder.empty()) {
            if (!sendLogged("ifolder_path " + opt_.syncFolder) || !fence()) return;
        }
        if (runScriptNow && !runScript(script)) return;
        if (opt_.exitAfterScript) return;
        if (opt_.backup) {
            while (!g_stop && !conn_.closed()) {
                if (!backupRound()) return;
                // Pause between polls; lines the service sends meanwhile
                // (its "quit") are logged.
                auto line = conn_.readLine(opt_.pollMs);
                if (line) logLine("< ", *line);
            }
            return;
        }
        while (auto line = conn_.readLine(-1)) logLine("< ", *line);
    }

private:
    Connection& conn_;
    const Options& opt_;
};

std::vector<std::string> readLines(const std::string& file)
{
    std::vector<std::string> lines;
    if (file.empty()) return lines;
    std::ifstream in(file);
    if (!in) {
        std::cerr << "engine-sim: cannot read " << file << "\n";
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "engine-sim: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen") {
            std::string v = value();
            size_t colon = v.rfind(':');
            if (colon == std::string::npos) return false;
            o.address = v.substr(0, colon);
            o.port = std::atoi(v.c_str() + colon + 1);
            if (o.port <= 0 || o.port > 65535) return false;
        } else if (a == "--script") o.scriptFile = value();
        else if (a == "--tray-script") o.trayScriptFile = value();
        else if (a == "--log") o.logFile = value();
        else if (a == "--greeting") o.greeting = value();
        else if (a == "--backup") o.backup = true;
        else if (a == "--sync-folder") o.syncFolder = value();
        else if (a == "--ifolder-file") o.ifolderFile = value();
        else if (a == "--send-ifolder") o.sendIfolder = true;
        else if (a == "--poll-ms") o.pollMs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--reply-timeout-ms") o.replyTimeoutMs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--once") o.once = true;
        else if (a == "--exit-after-script") o.exitAfterScript = true;
        else if (a == "--help" || a == "-h") { usage(); std::exit(0); }
        else {
            std::cerr << "engine-sim: unknown option " << a << "\n";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!parseOptions(argc, argv, opt)) {
        usage();
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop{};
    stop.sa_handler = [](int) { g_stop = true; };
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);

    if (!opt.logFile.empty()) {
        g_log = std::fopen(opt.logFile.c_str(), "a");
        if (!g_log) {
            std::cerr << "engine-sim: cannot open log " << opt.logFile << "\n";
            return 2;
        }
    }
    std::vector<std::string> script = readLines(opt.scriptFile);
    std::vector<std::string> trayScript = readLines(opt.trayScriptFile);

    if (!opt.ifolderFile.empty()) {
        std::ofstream f(opt.ifolderFile, std::ios::binary | std::ios::trunc);
        f << opt.syncFolder;  // one line, no line end
        if (!f) {
            std::cerr << "engine-sim: cannot write " << opt.ifolderFile << "\n";
            return 2;
        }
    }

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    if (::inet_pton(AF_INET, opt.address.c_str(), &addr.sin_addr) != 1) {
        std::cerr << "engine-sim: bad address " << opt.address << "\n";
        return 2;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
        std::cerr << "engine-sim: cannot listen on " << opt.address << ":" << opt.port << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    logLine("# ", "listening on " + opt.address + ":" + std::to_string(opt.port));

    std::atomic<bool> scriptPlayed{false};
    std::atomic<bool> finished{false};
    while (!g_stop && !finished) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, &opt, &script, &trayScript, &scriptPlayed, &finished]() {
            Connection conn(fd);
            auto first = conn.readLine(opt.replyTimeoutMs);
            if (!first) return;
            if (firstToken(*first) == "isdriver") {
                logLine("# ", "service connected");
                logLine("< ", *first);
                ServiceSession session(conn, opt);
                if (session.sendLogged(opt.greeting)) {
                    bool playNow = !scriptPlayed.exchange(true);  // the script runs once, on the first connection
                    session.run(script, playNow);
                }
                logLine("# ", "service disconnected");
                if (opt.once || opt.exitAfterScript) finished = true;
            } else {
                logLine("# ", "tray connected");
                logLine("tray< ", *first);
                for (const std::string& line : trayScript) {
                    logLine("tray> ", line);
                    if (!conn.send(line)) break;
                }
                while (auto line = conn.readLine(-1)) logLine("tray< ", *line);
                logLine("# ", "tray disconnected");
            }
        }).detach();
    }
    logLine("# ", "stopped");
    ::close(listener);
    // Connection threads may still be logging: leave without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
}
