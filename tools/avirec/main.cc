// avirec: records a window, the whole screen, a screen cast on Wayland or a
// test pattern into AVI files.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Audio.h"
#include "Cast.h"
#include "Codecs.h"
#include "Demo.h"
#include "Info.h"
#include "Record.h"
#include "Repair.h"
#include "Results.h"
#include "Windows.h"

#ifndef AVIREC_VERSION
// Used when the build does not define the version.
#define AVIREC_VERSION "unknown"
#endif

namespace {

using namespace Avirec;

// A raw string, printed as the footer of the record command's help: its line breaks and indents
// are the layout the user sees.
constexpr const char* kRecordExamples = R"(Examples:
  avirec record --window-name "Terminal" --duration 10 shot.avi
  avirec record --window 0x3a00007 --fps 25 --crf 20 --preset fast ~/Videos/
  avirec record --region 0,0,1280,720 --no-cursor clip.avi
  avirec record --monitor 1 --codec MJPG --chroma 444 screen.avi
  avirec record --root --codec ZMBV --zlib-level 9 --max-mb 500 recordings/
  avirec record --pattern --codec DIB --duration 5 test.avi
  avirec record --portal --duration 10 screen.avi      (Wayland: a monitor)
  avirec record --portal window clip.avi               (Wayland: a window)
  avirec record --wlr-output HDMI-A-1 screen.avi       (wlroots: sway, ...)

The compressor is H264 (CRF 23, preset veryfast) where libavcodec is there,
else MJPG; --codec DIB records uncompressed frames. --quality Q (0..100) means
JPEG quality 1 + 0.99 Q for MJPG and CRF 51 x (100 - Q) / 100 for H264; the
codec's own settings (--crf, --qp, ...) say the same on its own scale.

OUTPUT ending in .avi is the file to write; later files after a rollover are
numbered: shot.avi, shot(1).avi, ... A folder (existing, or given with a
trailing /) gets files named from the date and time, YYYYMMDD-HHMMSS.avi.

On Wayland (no DISPLAY) avirec record without a source records a monitor
through the desktop's screen-cast portal, which asks the user which one the
first time; the permission is kept in $XDG_STATE_HOME/avirec (by default
~/.local/state/avirec) for the next recordings, until --ask asks again.
Without a portal it records a wlroots compositor's first output. The frame
size is the cast's unless --size is given.

On a terminal a status line shows the recording; Space pauses and resumes,
q or Ctrl-C stops. The files written are printed at the end, one a line.
Exit codes: 0 done, 1 the recording failed (a write failed: a full disk; a
screen cast could not start),
2 bad arguments (nothing written).)";

// A number of seconds above 0 (or 0 and above when zeroAllowed), said
// plainly when it is not; whyNotZero follows the complaint about 0.
CLI::Validator Seconds(bool zeroAllowed, const std::string& whyNotZero) {
  // The lambda copies its captures because the validator is kept by the option and runs during
  // parsing, long after this function returned. An empty string as its result means the text is
  // accepted.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double value = 0;
        size_t used = 0;
        try {
          // stod stops at the first character it cannot use and reports where. For "10s" used is 2
          // and the size 3, so the text is refused instead of being read as 10. Text that is no
          // number at all throws, and used goes back to 0.
          value = std::stod(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        // The test for empty text is needed because there used and size are both 0 and would
        // agree.
        if (used != text.size() || text.empty()) return "\"" + text + "\" is not a number of seconds";
        // Written as the negation of the wanted comparison so that "nan", which stod accepts, is
        // refused: every such comparison with it is false.
        if (zeroAllowed ? !(value >= 0) : !(value > 0)) {
          return std::string("must be ") + (zeroAllowed ? "0 or more" : "more than 0") + " seconds" + whyNotZero;
        }
        return "";
      },
      // No description: the option's type name already says SECONDS.
      "");
}

// An integer within [low, high], said with what it means.
CLI::Validator Within(int low, int high, const std::string& meaning) {
  // Does what CLI::Range does for integers, but its complaint names the setting: 120 for the
  // quality gives "120 is not 0 to 100 (the quality)". Both ends are allowed. The last argument is
  // the range shown in the help.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        int value = 0;
        size_t used = 0;
        try {
          // A number too large for int throws and is then refused like any other bad text. "12.5"
          // is refused too, since reading stops after 2 of its 4 characters.
          value = std::stoi(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != text.size() || text.empty() || value < low || value > high) {
          return text + " is not " + std::to_string(low) + " to " + std::to_string(high) + " (" + meaning + ")";
        }
        return "";
      },
      std::to_string(low) + ".." + std::to_string(high));
}

// The command line as a whole: the constructor declares commands and options, app.parse fills the
// fields, and Run checks them and starts the command. The options hold references to these fields,
// and the cursor callbacks hold this, so the object must stay where it is from construction until
// parsing ends.
struct Commands {
  CLI::App app{"avirec: records a window, the whole screen, a Wayland screen cast or a test pattern into AVI files",
               "avirec"};
  // What the record command is asked to do. Its initial values are the defaults, and Run adds to
  // it what can be told only once all options are known.
  RecordRequest record;
  CLI::App* recordCommand = nullptr;
  CLI::App* codecsCommand = nullptr;
  CLI::App* audioCommand = nullptr;
  CLI::App* windowsCommand = nullptr;
  std::vector<std::string> infoPaths;
  CLI::App* infoCommand = nullptr;
  std::string repairPath, repairOut;
  bool repairOverwrite = false;
  CLI::App* repairCommand = nullptr;
  std::string demoFolder;
  // The default length, which capture_default_str shows in the help.
  double demoSeconds = 3.0;
  CLI::App* demoCommand = nullptr;

  Commands() {
    // Exactly one command must be given. Without one the parser throws, and Run is not reached.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("avirec ") + AVIREC_VERSION);
    app.footer("Run avirec COMMAND --help for a command's options; man avirec for the whole story.");

    // The source options below are not declared as excluding each other. Run counts them instead,
    // so that one message can name those that were given together.
    CLI::App* r =
        app.add_subcommand("record", "Record a window, the screen, a Wayland screen cast or the test pattern");
    recordCommand = r;
    r->footer(kRecordExamples);
    r->add_option("--window", record.window, "The X window with this id (decimal or 0x hex)")
        ->type_name("ID")
        ->group("What to record");
    // Run looks at how often this was given and not at its text, so an empty title still counts as
    // a source.
    r->add_option("--window-name", record.windowName,
                  "The one window whose title is TEXT (or, without an exact match, holds it, ignoring case)")
        ->type_name("TEXT")
        ->group("What to record");
    r->add_flag("--root", record.root, "The whole screen")->group("What to record");
    r->add_option("--region", record.region, "The area of the screen at X,Y of WxH pixels")
        ->type_name("X,Y,W,H")
        ->group("What to record");
    r->add_option("--monitor", record.monitor,
                  "The monitor of this number or name, as avirec windows lists them (RandR)")
        ->type_name("N|NAME")
        ->group("What to record");
    r->add_flag("--pattern", record.pattern, "A moving test pattern, handed in by avirec (no X server needed)")
        ->group("What to record");
    r->add_flag("--pick", record.pick, "The window clicked with the mouse (another button cancels), as xwininfo asks")
        ->group("What to record");
    r->add_flag("--select", record.select,
                "The area of the screen dragged over with the mouse (another button cancels)")
        ->group("What to record");
    // By the time the parser sees this option, GivePortalItsValue has given a lone --portal its
    // value. The check's own description is emptied because the type name already lists the two
    // words.
    r->add_option("--portal", record.portal,
                  "Wayland: a monitor (the default) or a window, which the desktop's screen-cast portal asks the user "
                  "for")
        ->type_name("[monitor|window]")
        ->check(CLI::IsMember({"monitor", "window"}).description(""))
        ->group("What to record");
    r->add_option("--wlr-output", record.wlrOutput,
                  "Wayland: the output of this name of a wlroots compositor (sway, ...), through screencopy")
        ->type_name("NAME")
        ->group("What to record");
    r->add_flag("--ask", record.ask,
                "Show the portal's dialog even when a permission from an earlier recording is kept (to choose "
                "another monitor or window)")
        ->group("What to record");
    // capture_default_str puts the field's present value into the help, so the default is kept in
    // one place, RecordRequest. It must be called while the field still holds it, before parsing.
    r->add_option("--fps", record.fps, "Frames per second, 1 to 60")
        ->check(CLI::Range(1, 60))
        ->capture_default_str()
        ->group("Picture");
    r->add_option("--size", record.size,
                  "Frame size; the picture is scaled to it (default: the window's size rounded down to even sides, "
                  "a cast's size, 1280x720 for --pattern)")
        ->type_name("WxH")
        ->group("Picture");
    // A set and not a range: a number between the three, such as 30, is refused while parsing.
    r->add_option("--bits", record.bits, "Bits per pixel: 16 (RGB555), 24 or 32")
        ->check(CLI::IsMember({16, 24, 32}))
        ->capture_default_str()
        ->group("Picture");
    // Two flags rather than one negated, so that the help shows each plainly;
    // the later one on the command line wins.
    r->add_flag_callback(
         "--cursor", [this] { record.cursor = true; },
         "Draw the mouse pointer into the picture of a window or the screen (the default)")
        ->trigger_on_parse()
        ->group("Picture");
    // trigger_on_parse runs the callback at the moment the flag is read. Otherwise callbacks would
    // run after parsing in the order of declaration, and "--no-cursor --cursor" would end without
    // the pointer.
    r->add_flag_callback(
         "--no-cursor", [this] { record.cursor = false; }, "Leave the mouse pointer out of the picture")
        ->trigger_on_parse()
        ->group("Picture");
    r->add_option("--codec", record.codec,
                  "Compressor: H264 (the default where installed, else MJPG), MJPG, ZMBV, DIB (uncompressed)")
        ->type_name("FOURCC")
        ->group("Compression");
    // Only the range is checked here, before the compressor is considered. The same holds for the
    // other compressor settings that follow.
    r->add_option("--quality", record.quality,
                  "0 to 100: MJPG's JPEG quality 1 + 0.99 Q (default 85); H264's CRF 51 x (100 - Q) / 100")
        ->type_name("Q")
        ->check(Within(0, 100, "the quality"))
        ->group("Compression");
    r->add_option("--preset", record.settings.preset,
                  "H264's speed: ultrafast, superfast, veryfast (default), faster, fast, medium, slow, slower, "
                  "veryslow, placebo")
        ->type_name("NAME")
        ->group("Compression");
    r->add_option("--tune", record.settings.tune,
                  "H264's tune: none (default: B-frames, the encoder holds under 1 s of frames) or zerolatency "
                  "(each frame written at once, larger files)")
        ->type_name("NAME")
        ->group("Compression");
    r->add_option("--crf", record.settings.crf, "H264's constant rate factor, 0 (best) to 51 (default 23)")
        ->type_name("N")
        ->check(Within(0, 51, "H264's CRF"))
        ->group("Compression");
    r->add_option("--qp", record.settings.qp, "H264 at a constant quantiser, 0 (best) to 51")
        ->type_name("N")
        ->check(Within(0, 51, "H264's QP"))
        ->group("Compression");
    r->add_option("--bitrate", record.settings.bitrate, "H264 at an average bit rate in kbit/s (800k and 8M work too)")
        ->type_name("KBIT/S")
        ->group("Compression");
    r->add_flag("--lossless", record.settings.lossless, "H264 lossless: the RGB frames bit for bit (any size)")
        ->group("Compression");
    r->add_option("--chroma", record.settings.chroma, "MJPG's chroma subsampling: 420 (default), 422 or 444")
        ->type_name("420|422|444")
        ->group("Compression");
    r->add_option("--zlib-level", record.settings.zlibLevel, "ZMBV's zlib level, 0 (fastest) to 9 (default 6)")
        ->type_name("N")
        ->check(Within(0, 9, "ZMBV's zlib level"))
        ->group("Compression");
    // The range includes both ends, so 1 is allowed and makes every frame a key frame.
    r->add_option("--key-every", record.keyEvery, "A key frame every N frames")
        ->type_name("N")
        ->check(CLI::Range(1, 100000))
        ->group("Compression");
    r->add_flag("--choose", record.choose,
                "Choose the compressor and its settings in the compressor chooser: its window where a display is "
                "named, else in the terminal")
        ->group("Compression");
    r->add_option("--max-mb", record.maxMb, "Go on in a new file when a file would pass N MiB (1 to 1850)")
        ->type_name("N")
        ->check(CLI::Range(1, 1850))
        ->capture_default_str()
        ->group("Output");
    r->add_flag("--utc", record.utc, "Name files in a folder by UTC instead of local time")->group("Output");
    r->add_flag("-y,--overwrite", record.overwrite,
                "Replace an existing OUTPUT file, and numbered files of it that a rollover reaches")
        ->group("Output");
    // 0 is refused, and the message says how to record without a limit, since 0 might be typed to
    // mean that.
    r->add_option("--duration", record.duration, "Stop after this many seconds (default: when stopped)")
        ->type_name("SECONDS")
        ->check(Seconds(false, " (leave it out to record until stopped)"))
        ->group("Output");
    // Unlike --duration, 0 is accepted here and stands for no wait.
    r->add_option("--delay", record.delay,
                  "Start recording after this many seconds, counting down on the status line (q or Ctrl-C "
                  "cancels)")
        ->type_name("SECONDS")
        ->check(Seconds(true, ""))
        ->group("Output");
    r->add_flag("-q,--quiet", record.quiet,
                "Print only errors: no status line, notes, summary or list of the files written")
        ->group("Output");
    r->add_flag("-v,--verbose", record.verbose,
                "Also say what is recorded, how and where before the start, and the summary at the end when not on "
                "a terminal")
        ->group("Output");
    // The sound options are declared elsewhere but join this command, so they are parsed with the
    // rest and end up in the same request.
    AddAudioOptions(r, &record.audio);
    // A plain argument without a dash. Because of it a bare word after --portal could be either a
    // value or the output, which GivePortalItsValue settles.
    r->add_option("OUTPUT", record.output, "A file ending in .avi, or a folder for timestamped files")->required();

    audioCommand = app.add_subcommand("audio", "List the sound sources --audio takes, with their formats");
    codecsCommand = app.add_subcommand("codecs", "List the compressors and whether they are installed");
    windowsCommand = app.add_subcommand(
        "windows", "List the windows that have a title, with their ids and sizes (X11), and what Wayland offers");

    infoCommand = app.add_subcommand("info", "Print what AVI files hold and check their structure");
    // Each path is checked while parsing, so one missing file ends the command as a bad argument
    // before any file is read.
    infoCommand->add_option("FILE", infoPaths, "AVI files")->required()->check(CLI::ExistingFile);

    repairCommand = app.add_subcommand(
        "repair", "Rebuild the index and header counts of a file that was never completed (a crash, a kill)");
    repairCommand->add_option("FILE", repairPath, "The AVI file")->required()->check(CLI::ExistingFile);
    // Without OUT, repairOut stays empty and is handed to RunRepair that way.
    repairCommand->add_option("OUT", repairOut, "Where to write the repaired file (default: repair FILE in place)");
    repairCommand->add_flag("-y,--overwrite", repairOverwrite, "Replace an existing OUT");

    demoCommand = app.add_subcommand("demo", "Record a few seconds of a moving test pattern into FOLDER");
    demoCommand->add_option("FOLDER", demoFolder, "Folder for the timestamped file")->required();
    demoCommand->add_option("--seconds", demoSeconds, "Length of the recording")
        ->check(CLI::Range(0.5, 600.0))
        ->capture_default_str();
  }

  // The command that was being read when parsing stopped.
  std::string CommandName() const {
    // The empty filter asks for all declared commands, where the call without an argument would
    // list only those parsed. A command counts as parsed once it was named, even if one of its
    // options then failed. So an error in "avirec record --fps 90 a.avi" points to avirec record
    // --help, and one before any command to avirec --help.
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->parsed()) return "avirec " + sub->get_name();
    }
    return "avirec";
  }

  // A first argument that is neither an option nor a command, named as such
  // (the parser would only say that a command is missing).
  std::string UnknownCommand(int argc, char** argv) const {
    // An empty result means there is nothing to complain about here. It covers no arguments and a
    // leading option such as --version, which the parser handles itself. This needs only the
    // declared commands, so it can run before parsing.
    if (argc < 2 || argv[1][0] == '-') return "";
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == argv[1]) return "";
    }
    std::string names;
    // Builds the list from the declared commands, so a new one appears in the message by itself.
    // The comma goes before each name but the first.
    for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
    return std::string("unknown command \"") + argv[1] + "\" (the commands are " + names + ")";
  }

  // Needs a successful parse before it. For record, contradictions between options are refused
  // here, before RunRecord is called, so these errors end without a recording having begun.
  int Run() {
    if (*recordCommand) {
      // Counting the option tells one given with an empty value from one not given, which the
      // string alone could not.
      record.byName = recordCommand->count("--window-name") > 0;
      record.wlr = recordCommand->count("--wlr-output") > 0;
      const bool portal = recordCommand->count("--portal") > 0;
      // Collects the sources named on the command line, in the order of the list below and not as
      // typed. Both the number and the names are used. An option repeated is still one source.
      std::vector<std::string> given;
      for (const char* option : {"--window", "--window-name", "--root", "--region", "--monitor", "--pattern", "--pick",
                                 "--select", "--portal", "--wlr-output"}) {
        if (recordCommand->count(option) > 0) given.push_back(option);
      }
      const int sources = static_cast<int>(given.size());
      // In a Wayland session without XWayland, the screen through the portal.
      record.waylandDefault = sources == 0 && !HaveXDisplay() && InWaylandSession();
      if (sources > 1) {
        std::string list;
        for (size_t i = 0; i < given.size(); ++i) {
          // The first name has nothing before it, the last has "and", and the others a comma:
          // --root, --monitor and --pick.
          list += (i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
        }
        std::fprintf(stderr, "avirec: record only one of %s at a time (see avirec record --help)\n", list.c_str());
        return kExitBadArguments;
      }
      // More than one source has been dealt with above, so this is the case of none. It is an
      // error unless the Wayland default supplies the source.
      if (sources != 1 && !record.waylandDefault) {
        std::fprintf(stderr,
                     "avirec: say what to record with one of --window ID, --window-name TEXT, --root, --region "
                     "X,Y,W,H, --monitor N, --pick, --select, --pattern, or on Wayland --portal [monitor|window] or "
                     "--wlr-output NAME "
                     "(see avirec record --help)\n");
        return kExitBadArguments;
      }
      // The option was given but its name is empty. It was counted as a source, so the test for
      // none did not catch it.
      if (record.wlr && record.wlrOutput.empty()) {
        std::fprintf(stderr, "avirec: the output to record is empty (swaymsg -t get_outputs lists them on sway)\n");
        return kExitBadArguments;
      }
      // Also allowed without --portal when no source was given in a Wayland session without
      // DISPLAY, because the portal is then the default.
      if (record.ask && !portal && !record.waylandDefault) {
        std::fprintf(stderr, "avirec: --ask is for the portal's dialog: it goes with --portal\n");
        return kExitBadArguments;
      }
      // An empty region becomes a blank, so that record.region by itself still differs from one
      // that was not given.
      if (recordCommand->count("--region") > 0 && record.region.empty()) record.region = " ";
      if (recordCommand->count("--monitor") > 0 && record.monitor.empty()) {
        std::fprintf(stderr, "avirec: the monitor to record is empty (avirec windows lists the monitors)\n");
        return kExitBadArguments;
      }
      // An empty value is refused here because record.codec is then just as empty as when the
      // option is left out, and the default would hide the mistake.
      if (recordCommand->count("--codec") > 0 && record.codec.empty()) {
        std::fprintf(stderr,
                     "avirec: --codec is empty: name a compressor, such as H264, MJPG, ZMBV or DIB (avirec "
                     "codecs lists them)\n");
        return kExitBadArguments;
      }
      if (record.quiet && record.verbose) {
        std::fprintf(stderr, "avirec: --quiet and --verbose say opposite things: give one\n");
        return kExitBadArguments;
      }
      // Counts the option instead of looking at record.codec, so only a compressor named on the
      // command line conflicts with --choose.
      if (record.choose && recordCommand->count("--codec") > 0) {
        std::fprintf(stderr, "avirec: --choose and --codec both say which compressor to use: give one\n");
        return kExitBadArguments;
      }
      return RunRecord(record);
    }
    if (*codecsCommand) return RunCodecs();
    if (*audioCommand) return RunAudio();
    if (*windowsCommand) return RunWindows();
    if (*infoCommand) {
      // Goes through all the files even after one fails, and remembers the failure. With a damaged
      // first file and a sound second one, both are looked at and the exit code is kExitFailure.
      int status = kExitOk;
      for (const std::string& path : infoPaths) {
        if (RunInfo(path) != 0) status = kExitFailure;
      }
      return status;
    }
    if (*repairCommand) return RunRepair(repairPath, repairOut, repairOverwrite);
    if (*demoCommand) return RunDemo(demoFolder, demoSeconds);
    // A successful parse leaves one of the commands above set, so this answers a call of Run
    // without one.
    return kExitBadArguments;
  }
};

// `record --portal` stands alone for a monitor or takes monitor or window. The
// parser's options either always take a value (and would take OUTPUT for one)
// or never, so a lone --portal gets its value here, before parsing:
// "--portal window" and "--portal=window" pass as they are, and so does a
// word after it that is not the last argument (OUTPUT), for the parser to
// say that it is neither.
std::vector<std::string> GivePortalItsValue(int argc, char** argv) {
  // Works on copies and leaves argv as it was. Only a command line whose first argument is record
  // is changed, and the program name and the command are copied over before the loop.
  std::vector<std::string> args(argv, argv + argc);
  if (argc < 2 || args[1] != "record") return args;
  std::vector<std::string> out(args.begin(), args.begin() + 2);
  for (size_t i = 2; i < args.size(); ++i) {
    // What follows "--" is plain arguments by convention, so a file named --portal after it must
    // pass unchanged.
    if (args[i] == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // For "record --portal clip.avi" the next word is the last one, so the option becomes
    // --portal=monitor and clip.avi remains the output. In "record --portal screen clip.avi"
    // another word follows, so --portal=screen is formed and the option's check refuses it. A next
    // word starting with a dash is another option, and monitor is filled in.
    if (args[i] != "--portal") {
      out.push_back(args[i]);
    } else if (i + 1 < args.size() && (args[i + 1] == "monitor" || args[i + 1] == "window" ||
                                       (i + 2 < args.size() && args[i + 1][0] != '-'))) {
      // The increment steps over the value that was joined on, which would otherwise be copied
      // again as an argument of its own.
      out.push_back("--portal=" + args[++i]);
    } else {
      out.push_back("--portal=monitor");
    }
  }
  return out;
}

}  // namespace

// Prepares the arguments, names an unknown command, parses, and runs the command. The outer try
// also covers the declaring of the options and the command itself, so an exception from either
// becomes one line and an exit code.
int main(int argc, char** argv) {
  try {
    Commands commands;
    std::vector<std::string> args = GivePortalItsValue(argc, argv);
    // The parser wants an argv, so this holds pointers into the strings of args. Args must not be
    // changed or go away while they are in use. The closing null follows the convention for argv
    // and is not counted in argc.
    std::vector<char*> expanded;
    for (std::string& arg : args) expanded.push_back(arg.data());
    expanded.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = expanded.data();
    // Must come before parsing, whose own complaint about a mistyped command would be less exact.
    // "avirec recrod a.avi" is answered with the unknown word and the list of commands.
    if (std::string unknown = commands.UnknownCommand(argc, argv); !unknown.empty()) {
      std::fprintf(stderr, "avirec: %s\n", unknown.c_str());
      return kExitBadArguments;
    }
    try {
      // The parser reports requests for help and the version by throwing, too. Their types derive
      // from ParseError, so their handlers must stand before the one for it, or help would be
      // printed as an error.
      commands.app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      // exit prints the text that was asked for and returns the code for success.
      return commands.app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
      return commands.app.exit(e);
    } catch (const CLI::CallForVersion& e) {
      return commands.app.exit(e);
    } catch (const CLI::ParseError& e) {
      // One line: what is wrong, and where to look.
      std::fprintf(stderr, "avirec: %s (see %s --help)\n", e.what(), commands.CommandName().c_str());
      // Parse errors share the exit code with the checks in Run, so a script sees one code for bad
      // arguments wherever they were noticed.
      return kExitBadArguments;
    }
    return commands.Run();
  } catch (const std::exception& e) {
    // Exceptions that a command lets through end here and give the failure code, not the one for
    // bad arguments.
    std::fprintf(stderr, "avirec: %s\n", e.what());
    return kExitFailure;
  }
}
