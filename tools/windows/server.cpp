// The development server: serves the project two folders above this
// executable on http://localhost:PORT.
#include <string>
#include <vector>

#include "browser.hpp"
#include "host/host.hpp"
#include "http/protocol/response.hpp"
#include "http/transport/listener.hpp"
#include "options.hpp"
#include "routes.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words = host::commandLineWords(argc, argv);
  const std::string program = words.empty() ? host::executablePath() : words.front();
  const std::vector<std::string> args(words.empty() ? words.end() : words.begin() + 1, words.end());

  options::ParseResult parsed = options::parse(args);
  if (parsed.kind == options::ParseResult::Kind::help) {
    host::write(host::Stream::err, options::usageText(program));
    return 0;
  }
  if (parsed.kind == options::ParseResult::Kind::error) {
    host::write(host::Stream::err, parsed.message + "\n" + options::usageText(program));
    return 2;
  }

  const bool testMode = parsed.options.test;
  std::string port = parsed.options.port;
  if (port.empty()) port = testMode ? "8081" : "8080";

  const std::string exePath = host::executablePath();
  const std::string repoRoot = host::directoryOf(host::directoryOf(host::directoryOf(exePath)));
  const routes::Handlers routes = routes::installRoutes(repoRoot, testMode);

  const std::string url = "http://localhost:" + port;
  host::write(host::Stream::out, "Servidor corriendo en " + url + "\n");
  if (testMode) {
    host::write(host::Stream::out, "Modo test activado \xE2\x86\x92 sirviendo tests/tests.html\n");
  }

  // If listening fails at once, the process ends inside the task's wait and no
  // browser opens.
  browser::startLaunchTask(url);

  const std::string failure = http::listenAndServe(
      ":" + port,
      [routes](http::ResponseWriter& w, http::Request& r) { routes::dispatch(w, r, routes); });
  host::write(host::Stream::out, "Error al iniciar el servidor: " + failure + "\n");
  // A server that cannot serve has failed, whatever its console says.
  return 1;
}
