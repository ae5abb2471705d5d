// Serves the wizard for browser tests: the real routes over a configuration that already holds
// the release-service settings, and, with --fake-setup, a scripted event stream on POST /setup
// in place of a real installation.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "config.hpp"
#include "web.hpp"

using namespace vx;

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

void fakeSetup(const HttpRequest&, HttpResponse& response) {
    response.setHeader("Cache-Control", "no-cache");
    response.setStream("text/event-stream", [](StreamWriter& stream) {
        for (const char* piece : kScriptedStream) {
            (void)stream.write(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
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
    // With --fake-setup the scripted stream stands in for the wizard's own POST /setup.
    HttpHandler wizard = app->routes();
    HttpServer server([&](const HttpRequest& request) {
        if (fake && request.method == "POST" && request.path == "/setup") {
            return HttpRoute{nullptr, fakeSetup};
        }
        return wizard(request);
    });
    const auto port = server.listen("127.0.0.1", 0);
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().message.c_str());
        return 1;
    }
    std::printf("PORT %d\n", *port);
    std::fflush(stdout);
    (void)server.serve();
    return 0;
}
