// Counts what X clients ask of a server, for bench/compare/run: relays the
// connections made to a display of its own to the server of :N, counting
// each client's requests and round trips (tests/recorder_x11/XCountingProxy.h).
//
//   xcount :N
//
// Prints "display :M" once the proxy listens; when its standard input ends,
// prints one line of JSON with the totals since it started and exits.
#include <cstdio>
#include <iostream>
#include <string>

#include "recorder_x11/XCountingProxy.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xcount :N\n");
    return 2;
  }
  Vartel::Testing::XCountingProxy proxy(argv[1]);
  if (!proxy.ok()) {
    std::fprintf(stderr, "xcount: no free display to listen on\n");
    return 1;
  }
  std::printf("display %s\n", proxy.display().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  const auto totals = proxy.Totals();
  std::printf("{\"connections\": %ld, \"requests\": %ld, \"round_trips\": %ld}\n", totals.connections, totals.requests,
              totals.roundTrips);
  return 0;
}
