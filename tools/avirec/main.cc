// avirec: records a window, the whole screen or a test pattern into AVI files.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Codecs.h"
#include "Demo.h"
#include "Record.h"

#ifndef AVIREC_VERSION
#define AVIREC_VERSION "unknown"
#endif

namespace {

using namespace Avirec;

constexpr const char* kRecordExamples = R"(Examples:
  avirec record --window-name "Terminal" --duration 10 shot.avi
  avirec record --window 0x3a00007 --fps 25 --codec H264 --quality 80 ~/Videos/
  avirec record --root --codec ZMBV --max-mb 500 recordings/
  avirec record --pattern --codec MJPG --duration 5 test.avi

OUTPUT ending in .avi is the file to write; later files after a rollover are
numbered: shot.avi, shot(1).avi, ... A folder (existing, or given with a
trailing /) gets files named from the date and time, YYYYMMDD-HHMMSS.avi.

On a terminal a status line shows the recording; Space pauses and resumes,
q or Ctrl-C stops. The files written are printed at the end, one a line.
Exit codes: 0 done, 1 the recording failed, 2 bad arguments (nothing written).)";

struct Commands {
  CLI::App app{"avirec: records a window, the whole screen or a test pattern into AVI files", "avirec"};
  RecordRequest record;
  CLI::App* recordCommand = nullptr;
  CLI::App* codecsCommand = nullptr;
  CLI::App* windowsCommand = nullptr;
  std::vector<std::string> infoPaths;
  CLI::App* infoCommand = nullptr;
  std::string repairPath, repairOut;
  CLI::App* repairCommand = nullptr;
  std::string demoFolder;
  double demoSeconds = 3.0;
  CLI::App* demoCommand = nullptr;

  Commands() {
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("avirec ") + AVIREC_VERSION);
    app.footer("Run avirec COMMAND --help for a command's options; man avirec for the whole story.");

    CLI::App* r = app.add_subcommand("record", "Record a window, the screen or the test pattern");
    recordCommand = r;
    r->footer(kRecordExamples);
    r->add_option("--window", record.window, "The X window with this id (decimal or 0x hex)")
        ->type_name("ID")
        ->group("What to record");
    r->add_option("--window-name", record.windowName,
                  "The one window whose title is TEXT (or, without an exact match, holds it, ignoring case)")
        ->type_name("TEXT")
        ->group("What to record");
    r->add_flag("--root", record.root, "The whole screen")->group("What to record");
    r->add_flag("--pattern", record.pattern, "A moving test pattern, handed in by avirec (no X server needed)")
        ->group("What to record");
    r->add_option("--fps", record.fps, "Frames per second, 1 to 25")
        ->check(CLI::Range(1, 25))
        ->capture_default_str()
        ->group("Picture");
    r->add_option("--size", record.size,
                  "Frame size; the picture is scaled to it (default: the window's size rounded down to even sides, "
                  "1280x720 for --pattern)")
        ->type_name("WxH")
        ->group("Picture");
    r->add_option("--bits", record.bits, "Bits per pixel: 16 (RGB555), 24 or 32")
        ->check(CLI::IsMember({16, 24, 32}))
        ->capture_default_str()
        ->group("Picture");
    r->add_option("--codec", record.codec, "Compressor: DIB (uncompressed, the default), MJPG, H264, ZMBV, ...")
        ->type_name("FOURCC")
        ->group("Compression");
    r->add_option("--quality", record.quality, "Quality from 0 to 100 (default: the compressor's own)")
        ->check(CLI::Range(0, 100))
        ->group("Compression");
    r->add_option("--key-every", record.keyEvery, "A key frame every N frames")
        ->type_name("N")
        ->check(CLI::Range(1, 100000))
        ->group("Compression");
    r->add_flag("--choose", record.choose, "Choose the compressor and its settings in the terminal")
        ->group("Compression");
    r->add_option("--max-mb", record.maxMb, "Go on in a new file when a file would pass N MiB (1 to 1850)")
        ->type_name("N")
        ->check(CLI::Range(1, 1850))
        ->capture_default_str()
        ->group("Output");
    r->add_flag("--utc", record.utc, "Name files in a folder by UTC instead of local time")->group("Output");
    r->add_flag("-y,--overwrite", record.overwrite, "Replace an existing OUTPUT file")->group("Output");
    r->add_option("--duration", record.duration, "Stop after this many seconds (default: when stopped)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber)
        ->group("Output");
    r->add_option("OUTPUT", record.output, "A file ending in .avi, or a folder for timestamped files")->required();

    codecsCommand = app.add_subcommand("codecs", "List the compressors and whether they are installed");
    windowsCommand =
        app.add_subcommand("windows", "List the windows that have a title, with their ids and sizes (X11)");

    infoCommand = app.add_subcommand("info", "Print what AVI files hold and check their structure");
    infoCommand->add_option("FILE", infoPaths, "AVI files")->required()->check(CLI::ExistingFile);

    repairCommand = app.add_subcommand(
        "repair", "Rebuild the index and header counts of a file that was never completed (a crash, a kill)");
    repairCommand->add_option("FILE", repairPath, "The AVI file")->required()->check(CLI::ExistingFile);
    repairCommand->add_option("OUT", repairOut, "Where to write the repaired file (default: repair FILE in place)");

    demoCommand = app.add_subcommand("demo", "Record a few seconds of a moving test pattern into FOLDER");
    demoCommand->add_option("FOLDER", demoFolder, "Folder for the timestamped file")->required();
    demoCommand->add_option("--seconds", demoSeconds, "Length of the recording")
        ->check(CLI::Range(0.5, 600.0))
        ->capture_default_str();
  }

  // The command that was being read when parsing stopped.
  std::string CommandName() const {
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->parsed()) return "avirec " + sub->get_name();
    }
    return "avirec";
  }

  // A first argument that is neither an option nor a command, named as such
  // (the parser would only say that a command is missing).
  std::string UnknownCommand(int argc, char** argv) const {
    if (argc < 2 || argv[1][0] == '-') return "";
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == argv[1]) return "";
    }
    std::string names;
    for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
    return std::string("unknown command \"") + argv[1] + "\" (the commands are " + names + ")";
  }

  int Run() {
    if (*recordCommand) {
      record.byName = recordCommand->count("--window-name") > 0;
      const int sources = (recordCommand->count("--window") > 0 ? 1 : 0) + (record.byName ? 1 : 0) +
                          (record.root ? 1 : 0) + (record.pattern ? 1 : 0);
      if (sources != 1) {
        std::fprintf(stderr,
                     "avirec: say what to record with one of --window ID, --window-name TEXT, --root or "
                     "--pattern (see avirec record --help)\n");
        return kExitBadArguments;
      }
      if (record.choose && !record.codec.empty()) {
        std::fprintf(stderr, "avirec: --choose and --codec both say which compressor to use: give one\n");
        return kExitBadArguments;
      }
      return RunRecord(record);
    }
    if (*codecsCommand) return RunCodecs();
    if (*windowsCommand) return RunWindows();
    if (*infoCommand) {
      int status = kExitOk;
      for (const std::string& path : infoPaths) {
        if (RunInfo(path) != 0) status = kExitFailure;
      }
      return status;
    }
    if (*repairCommand) return RunRepair(repairPath, repairOut);
    if (*demoCommand) return RunDemo(demoFolder, demoSeconds);
    return kExitBadArguments;
  }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    Commands commands;
    if (std::string unknown = commands.UnknownCommand(argc, argv); !unknown.empty()) {
      std::fprintf(stderr, "avirec: %s\n", unknown.c_str());
      return kExitBadArguments;
    }
    try {
      commands.app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      return commands.app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
      return commands.app.exit(e);
    } catch (const CLI::CallForVersion& e) {
      return commands.app.exit(e);
    } catch (const CLI::ParseError& e) {
      // One line: what is wrong, and where to look.
      std::fprintf(stderr, "avirec: %s (see %s --help)\n", e.what(), commands.CommandName().c_str());
      return kExitBadArguments;
    }
    return commands.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "avirec: %s\n", e.what());
    return kExitFailure;
  }
}
