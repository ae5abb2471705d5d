// Time and round trips per migration: 1,000 small migrations (one CREATE TABLE each) applied by
// the migration runner to a fresh database of the PostgreSQL cluster of VX_TEST_PG_URL, through
// a loopback relay that counts the round trips (each time the client speaks again after the
// server answered).
//
//   VX_TEST_PG_URL=postgres://... migration_bench [--migrations 1000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/migration_runner.hpp"
#include "db/pg.hpp"

using namespace vx;

namespace fs = std::filesystem;

namespace {

// Lists versions 1 to count with no gaps, so First is 1 and Next and Prev step by one. With count
// 3, Next(1) is 2 and Next(3) fails, as does Prev(1). The runner therefore sees exactly the files
// that main writes.
class FileCatalog : public MigrationCatalog {
  public:
    FileCatalog(fs::path dir, uint64_t count) : dir_(std::move(dir)), count_(count) {}
    Result<uint64_t> First() const override { return uint64_t{1}; }
    Result<uint64_t> Prev(uint64_t version) const override {
        if (version <= 1) return fail(kFileDoesNotExist);
        return version - 1;
    }
    Result<uint64_t> Next(uint64_t version) const override {
        if (version >= count_) return fail(kFileDoesNotExist);
        return version + 1;
    }
    // The pair is the path of the file main writes for this version and the name "N_t", for
    // example "7_t". The file is not opened here.
    Result<std::pair<std::string, std::string>> ReadUp(uint64_t version) const override {
        return std::pair{(dir_ / fmt::format("{}_t.up.sql", version)).string(),
                         fmt::format("{}_t", version)};
    }
    // Every version has no down step; the benchmark only migrates upward.
    Result<std::pair<std::string, std::string>> ReadDown(uint64_t) const override {
        return fail(kFileDoesNotExist);
    }

  private:
    fs::path dir_;
    uint64_t count_;
};

// Relays one client connection to the server and counts the client's turns.
class CountingRelay {
  public:
    // The address's port is left zero, so the kernel picks a free loopback port and getsockname
    // reads it back into port_. The relay thread starts at once and blocks in accept, taking
    // exactly one connection.
    CountingRelay(const std::string& serverHost, int serverPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, serverHost, serverPort] { relay(serverHost, serverPort); });
    }
    // Joining blocks until the one relayed connection has ended. The client connected through
    // port() must therefore be closed before the relay goes out of scope.
    ~CountingRelay() {
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    // turns_ is written by the relay thread and read by main, so it is an atomic.
    long turns() const { return turns_.load(); }

  private:
    // The server address goes through inet_pton, so host must be a numeric IPv4 address. A host
    // name is not resolved here.
    void relay(const std::string& host, int port) {
        const int client = ::accept(listener_, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        // Starting as if the server had spoken makes the client's first bytes count as turn one.
        // Several client reads in a row with no server data between them count once. For example,
        // startup, then reply, then query, then reply counts 2 turns.
        bool serverSpokeLast = true;
        char buffer[65536];
        for (;;) {
            pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            // Waits with no timeout. The loop ends only when poll fails, or when either side
            // closes or errors, which makes recv return 0 or less.
            if (::poll(both, 2, -1) <= 0) break;
            // POLLHUP is included so that a hang-up is read as recv returning 0, which leaves the
            // loop.
            if ((both[0].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                if (serverSpokeLast) ++turns_;
                serverSpokeLast = false;
                (void)!::send(server, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
            }
            if ((both[1].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                serverSpokeLast = true;
                (void)!::send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
            }
        }
        ::close(client);
        ::close(server);
    }

    // listener_ stays open for the relay's whole life and is closed only after the thread has
    // joined.
    int listener_ = -1;
    int port_ = 0;
    std::atomic<long> turns_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t count = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--migrations") count = std::stoull(argv[i + 1]);
    }
    // The admin URL is needed for two things: creating the throwaway database, and as the template
    // for the relayed URL.
    const char* admin = std::getenv("VX_TEST_PG_URL");
    if (admin == nullptr) {
        std::fprintf(stderr, "start PostgreSQL first: eval \"$(scripts/pg_cluster.sh start)\"\n");
        return 2;
    }
    // postgres://user@host:port/db
    const std::string adminURL = admin;
    const size_t at = adminURL.find('@');
    const size_t colon = adminURL.find(':', at);
    const size_t slash = adminURL.find('/', colon);
    const std::string host = adminURL.substr(at + 1, colon - at - 1);
    const int port = std::stoi(adminURL.substr(colon + 1, slash - colon - 1));
    // The process id keeps the database name, and the temporary folder named after it, apart from
    // those of other runs.
    const std::string database = fmt::format("bench_migrations_{}", ::getpid());

    auto control = PgConnection::connect(adminURL);
    if (!control || !(*control)->exec("CREATE DATABASE " + database)) {
        std::fprintf(stderr, "cannot create the database\n");
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / database;
    fs::create_directories(dir);
    // One file per version, each creating its own table bench_N, so no migration depends on
    // another one's data.
    for (uint64_t version = 1; version <= count; ++version) {
        std::ofstream(dir / fmt::format("{}_t.up.sql", version))
            << fmt::format("CREATE TABLE bench_{} (id integer PRIMARY KEY, note text);\n", version);
    }
    const FileCatalog catalog(dir, count);
    int status = 0;
    {
        CountingRelay relay(host, port);
        const std::string url =
            fmt::format("{}:{}/{}", adminURL.substr(0, colon), relay.port(), database);
        // The timed span includes opening the runner and its connection, not only the migrations.
        const auto started = std::chrono::steady_clock::now();
        auto runner = MigrationRunner::open(url, catalog);
        // If opening fails, migrated holds a placeholder error, and the message printed below
        // comes from runner instead.
        auto migrated = runner ? (*runner)->Migrate(count) : Result<MigrateOutcome>(fail("open"));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!migrated) {
            std::fprintf(
                stderr, "migration failed: %s\n",
                runner ? migrated.error().message.c_str() : runner.error().message.c_str());
            status = 1;
        }
        runner = fail("closed");  // ends the connection, and with it the relay
        // Turns divided by count: 3,000 turns over 1,000 migrations prints 3.0. Connection setup
        // turns are included too, so small counts overstate the figure per migration.
        std::printf("%llu migrations in %.2f s: %.2f ms and %.1f round trips per migration\n",
                    static_cast<unsigned long long>(count), seconds, seconds * 1000 / count,
                    static_cast<double>(relay.turns()) / static_cast<double>(count));
    }
    (void)(*control)->exec("DROP DATABASE " + database);
    // The database is dropped through the control connection, which never went through the relay.
    fs::remove_all(dir);
    return status;
}
