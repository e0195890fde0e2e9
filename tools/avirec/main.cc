// avirec: records video into AVI files.
#include <CLI/CLI.hpp>

#include "Demo.h"

int main(int argc, char** argv) {
  CLI::App app{"avirec: records the screen or a test pattern into AVI files"};
  app.require_subcommand(1);

  std::string demoFolder;
  double demoSeconds = 3.0;
  CLI::App* demo = app.add_subcommand("demo", "Record a few seconds of a moving test pattern into FOLDER");
  demo->add_option("FOLDER", demoFolder, "Folder for the timestamped file")->required();
  demo->add_option("--seconds", demoSeconds, "Length of the recording")->check(CLI::Range(0.5, 600.0));

  std::string infoPath;
  CLI::App* info = app.add_subcommand("info", "Print a file's video stream and check its structure");
  info->add_option("FILE", infoPath, "An AVI file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (*demo) return Avirec::RunDemo(demoFolder, demoSeconds);
  if (*info) return Avirec::RunInfo(infoPath);
  return 2;
}
