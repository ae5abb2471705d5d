// Serves the wizard for browser tests: the real routes over a configuration that already holds
// the release-service settings, and, with --fake-setup, a scripted event stream on POST /setup
// in place of a real installation.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <httplib.h>

#include "config.hpp"
#include "web.hpp"

namespace {

// Events split into awkward pieces, so the page must join and split them itself.
const char* const kScriptedStream[] = {
    "event: progress\ndata: 开始下载安装清单\n\n",
    "event: download\ndata: {\"label\":\"system/app\",\"loaded\":0,\"total\":1536}\n\nevent: dow",
    "nload\ndata: {\"label\":\"system/app\",\"loaded\":1536,\"total\":1536}\n\n",
    "event: download\ndata: {\"label\":\"admin.zip\",\"loaded\":3145728,\"total\":-1}\n\n",
    "event: download\ndata: not json\n\n",
    "event: warning\ndata: 校验提示: 注意\n\n",
    "event: mystery\ndata: ignored\n\n",
    "event: complete\ndata: {\"message\":\"\",\"releases\":[{\"label\":\"管理后台\",\"url\":"
    "\"http://127.0.0.1:1/admin/\"},{\"label\":\"无地址\"}],\"adminUsername\":\"admin\","
    "\"adminPassword\":\"secret1\"}\n\n",
};

void fakeSetup(const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (const char* piece : kScriptedStream) {
            sink.write(piece, std::strlen(piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        sink.done();
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool fake = false;
    std::string targetDir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fake-setup") == 0) fake = true;
        if (std::strcmp(argv[i], "--target-dir") == 0 && i + 1 < argc) targetDir = argv[++i];
    }
    if (targetDir.empty()) {
        std::fprintf(stderr, "usage: wizard_fixture --target-dir DIR [--fake-setup]\n");
        return 2;
    }
    Config config;
    config.TargetDir = targetDir;
    config.AccessKey = "ak-fixture";
    config.SecretKey = "sk-fixture";
    config.ServerURL = "http://127.0.0.1:1";
    auto app = newWebApp(config);
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The wizard's own POST /setup never reads a body; the library tries such routes before
    // the others, so the stand-in is registered the same way, and first.
    if (fake) {
        server.Post("/setup",
                    httplib::Server::HandlerWithContentReader(
                        [](const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader&) { fakeSetup(request, response); }));
    }
    app->routes(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
