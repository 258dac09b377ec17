// main.cc - the mkvesk command: options, progress, exit status.  All the
// archive work is libdevesk's, through the writing operations of devesk.h.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "devesk.h"

namespace {

// The exit codes, all of them.
enum ExitCode {
  kExitOk = 0,
  kExitNotAllStored = 1,  // the archive is written, but inputs were left out or changed as they were read
  kExitInput = 2,         // a bad option or argument, or an input that stops the archive
  kExitOutput = 3,        // the archive cannot be written
  // A run stopped by SIGINT, SIGTERM or SIGHUP ends by that signal
  // (status 128 + n).
};

// Windows does not give a link's target through the calls the scan uses, so
// there links are skipped, as sockets are.
#ifdef _WIN32
#define STORED_KINDS                                                             \
  "Regular files and directories are stored; symbolic links and junctions\n"   \
  "(see -h) are skipped with a warning, "
#else
#define STORED_KINDS                                                             \
  "Regular files, directories, symbolic links, FIFOs and devices are stored,\n" \
  "a link as the link itself with its target as given (see -h); sockets are\n" \
  "skipped with a warning, "
#endif

// A printf format: the defaults and the limits are filled in from devesk.h
// and kLongestListedPath.
const char kHelp[] =
    "Usage: mkvesk [OPTIONS] ARCHIVE.vsk PATH...\n"
    "       mkvesk [OPTIONS] --files-from FILE ARCHIVE.vsk [PATH...]\n"
    "Makes a VESK archive of the files and directories PATH.\n"
    "\n"
    "PATHs are stored in the order given, directories recursively in byte-wise\n"
    "sorted order, each directory after its contents.  Names are stored as given,\n"
    "made relative: './' components are dropped, as is a trailing '/', and a\n"
    "leading '/' or all up to a PATH's last '..' component with a warning; a\n"
    "name longer than %d bytes cannot be stored (see below).  '.' stores the\n"
    "contents of the current directory.\n"
    STORED_KINDS
    "and so are the volumes of an archive of the name being\n"
    "written that the PATHs hold; when nothing is left to store, no archive is\n"
    "written.  Permissions (set-user-ID, set-group-ID and sticky bits included),\n"
    "modification times, owners and extended attributes are kept.\n"
    "\n"
    "Options:\n"
    "  -c, --comment TEXT         the archive comment (-c TEXT, apart: -cf is\n"
    "                             refused, as mkvesk needs no -c or -f)\n"
    "      --comment-file FILE    the archive comment, read from FILE\n"
    "      --entry-comment NAME=TEXT\n"
    "                             the comment of the entry stored as NAME\n"
    "                             (repeatable; a NAME that is not stored is an error)\n"
    "  -v, --volume-size SIZE     cut the archive into volumes of SIZE bytes\n"
    "                             (suffixes K, M, G: 1024-based; at least %d);\n"
    "                             ARCHIVE.vsk, then ARCHIVE.v01, ARCHIVE.v02, ...\n"
    "                             Every volume is exactly SIZE bytes except the\n"
    "                             last; the first is larger when the archive\n"
    "                             comment does not fit.  Volumes of an earlier,\n"
    "                             longer archive of the same name are left alone.\n"
    "  -l, --level N              0 stores, 1 to %d are zstd levels (default %d,\n"
    "                             and %d for files over 4 MiB, or over %d MiB with\n"
    "                             --solid-size 0); data that does not shrink, and\n"
    "                             empty files, are stored\n"
    "      --solid-size SIZE      compress files of at most SIZE/4 bytes, with the\n"
    "                             directories, together in solid blocks of at most\n"
    "                             SIZE bytes of data (suffixes as for -v; %s to %s,\n"
    "                             default %s); files larger than 4 MiB go in 4 MiB\n"
    "                             chunks, each compressed alone.  0: no blocks and\n"
    "                             no chunks, one frame per file, as VESK 1.0 wrote;\n"
    "                             so does level 0\n"
    "  -T, --threads N            compression threads (default: all cores; fewer\n"
    "                             where their buffers would pass 90 MiB)\n"
    "  -C, --directory DIR        take the PATHs relative to DIR (ARCHIVE is\n"
    "                             still relative to the current directory);\n"
    "                             once, before the PATHs\n"
    "      --exclude PATTERN      leave out each file and directory whose stored\n"
    "                             name, or one of its components, matches the\n"
    "                             shell wildcard PATTERN ('*' matches '/' too;\n"
    "                             '?', [a-z], [!a-z], [[:digit:]], and \\ before a\n"
    "                             byte for itself): '*.o' leaves out every .o\n"
    "                             file, 'build' every build directory and all in\n"
    "                             it, 'src/gen' that name only; an excluded\n"
    "                             directory is not read (repeatable)\n"
    "      --files-from FILE      PATHs from FILE too ('-': standard input), one\n"
    "                             a line, each exactly as written up to its LF or\n"
    "                             CR LF; empty lines are skipped (repeatable; the\n"
    "                             command line's PATHs come first, then each\n"
    "                             FILE's in turn, read as they are stored); a NUL\n"
    "                             byte in a line, or a PATH over %d bytes, is\n"
    "                             an error that names its line\n"
    "  -@                         the same as --files-from -\n"
    "      --null                 the PATHs of each FILE end with a NUL byte, not\n"
    "                             a line end, as 'find -print0' writes them\n"
    "  -h, --dereference          store what symbolic links point to in their\n"
    "                             place, under the link's name, PATHs included;\n"
    "                             a link that points nowhere stays a link, and a\n"
    "                             directory met again inside itself is skipped\n"
    "      --no-owner             store no owner or group of the files\n"
    "      --no-xattrs            store no extended attributes of the files\n"
    "                             (access lists and capabilities among them)\n"
    "      --hard-dereference     store each name of a file of several (hard\n"
    "                             links) with its own copy of the data\n"
    "      --no-sparse            store the holes of sparse files as the zero\n"
    "                             bytes they read as\n"
    "      --no-sync              leave it to the system to put the volumes on\n"
    "                             the disk: faster, but a power cut soon after\n"
    "                             may lose or tear an archive reported written\n"
    "      --strict               an input that cannot be stored, or that changes\n"
    "                             as it is read, is an error: no archive is\n"
    "                             written (by default it is left out, or stored\n"
    "                             as read, with a warning, and the status is 1)\n"
    "  -q, --quiet                no progress line (shown only when stderr is a\n"
    "                             terminal; the last one stays, with how many\n"
    "                             files were skipped and excluded)\n"
    "      --help                 this text\n"
    "      --version              mkvesk's version and its libdevesk's\n"
    "\n"
    "Names hold no control byte; comments none but TAB, LF and CR, and are at\n"
    "most %d bytes.  The same inputs and options give byte-identical volumes,\n"
    "whatever the number of threads, as long as one can start.  The volumes\n"
    "are written in a directory of mkvesk's own beside the archive, made\n"
    "durable, and renamed into place only once all are complete: after an\n"
    "error or an interrupt no volume is created, and an existing archive of\n"
    "that name is untouched.  An ARCHIVE that names a directory, FIFO, device\n"
    "or socket is refused.\n"
    "\n"
    "An input that cannot be stored (it cannot be read, it vanished, its name\n"
    "holds a control byte or is too long) is left out with a warning naming\n"
    "it, and the rest is stored.  A file that changes while it is read is\n"
    "read once more; when it changes again, it is stored as read, with a\n"
    "warning.\n"
    "\n"
    "Exit status: 0 done, 1 some inputs were not stored (the archive is\n"
    "written without them, or with a file as read while it changed), 2 usage\n"
    "or input error (a bad option, a list or comment that cannot be read,\n"
    "nothing left to store, or an input not stored with --strict), 3 output\n"
    "error (the archive cannot be written); after 2 and 3 no archive is\n"
    "written.  Stopped by SIGINT, SIGTERM or SIGHUP before the renames,\n"
    "mkvesk publishes nothing and ends by that signal; a signal during the\n"
    "renames ends it by that signal right after them, the archive published,\n"
    "as it says.\n";

#ifdef SIGHUP
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
#else
const int kStopSignals[] = {SIGINT, SIGTERM};
#endif

std::atomic<bool> gStop{false};
volatile sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) {
  gStopSignal = signal;
  gStop.store(true);
}

// A stop signal the caller chose to ignore (nohup) stays ignored.
void CatchStopSignals() {
  for (const int stop : kStopSignals) {
    if (signal(stop, OnStopSignal) == SIG_IGN) signal(stop, SIG_IGN);
  }
}

[[noreturn]] void DieBySignal() {
  signal(gStopSignal, SIG_DFL);
  raise(gStopSignal);
  _exit(128 + gStopSignal);
}

void Complain(const std::string& message) { std::fprintf(stderr, "mkvesk: %s\n", message.c_str()); }

// `text` between single quotes, shown as the engine's messages show names.
std::string Quoted(const std::string& text) {
  std::string shown(size_t(VESKEscapeText(text.c_str(), nullptr, 0)), '\0');
  VESKEscapeText(text.c_str(), &shown[0], int32_t(shown.size() + 1));
  return "'" + shown + "'";
}

struct Options {
  std::string comment;
  uint64_t volumeSize = 0;
  int level = LevelByEntry;
  int threads = 0;
  int32_t solidSize = SolidSizeDefault;
  std::string directory;
  bool quiet = false;
  bool dereference = false;
  int32_t storedMetadata = StoreOwners | StoreAttributes | StoreHardLinks | StoreHoles;
  bool strict = false;
  bool sync = true;
  std::vector<std::pair<std::string, std::string>> entryComments;  // NAME, TEXT
  std::vector<std::string> excludePatterns;
  std::vector<std::string> pathLists;  // --files-from: "-" is standard input
  bool nullSeparated = false;
  std::string archive;
  std::vector<std::string> paths;
};

// Parses a whole decimal number in [minimum, maximum] times an optional
// K/M/G factor (when `suffixes`).
bool ParseNumber(const char* text, uint64_t minimum, uint64_t maximum, bool suffixes, uint64_t* value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  unsigned shift = 0;
  if (suffixes && *end != '\0' && end[1] == '\0') {
    const char* units = "KMG";
    const char* unit = std::strchr(units, *end & ~0x20);
    if (unit == nullptr) return false;
    shift = 10 * unsigned(unit - units + 1);
    ++end;
  }
  if (*end != '\0' || number > (maximum >> shift)) return false;
  *value = uint64_t(number) << shift;
  return *value >= minimum;
}

// `context` goes before the message: the option the file was given to.
int CannotReadFile(const std::string& path, int error, const std::string& context = "") {
  Complain(context + "cannot read " + Quoted(path) + ": " + std::strerror(error));
  return kExitInput;
}

// Reads one byte past the longest comment and no more, so that a file
// without end (a device, a pipe never closed) is refused too.  Returns -1
// when the comment is read, else the exit code to end with.
int ReadCommentFile(const char* path, std::string* text) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return CannotReadFile(path, errno, "--comment-file: ");
  text->resize(size_t(CommentMaximum) + 1);
  text->resize(std::fread(&(*text)[0], 1, text->size(), file));
  const bool failed = std::ferror(file) != 0;
  const int readError = errno;
  std::fclose(file);
  if (failed) return CannotReadFile(path, readError, "--comment-file: ");
  if (text->size() <= CommentMaximum) return -1;
  const std::string limit = std::to_string(CommentMaximum);
  Complain("--comment-file: the archive comment in " + Quoted(path) + " is longer than " + limit + " bytes, at most " +
           limit + " are allowed");
  return kExitInput;
}

// No system opens a longer path: a longer one means that the list is no
// list of PATHs (a binary file, a device without end), and its reading stops.
constexpr size_t kLongestListedPath = 65536;

// The PATHs of a --files-from list ("-": standard input), one at a time,
// read in blocks: memory does not grow with the list.  Each ends with an
// LF (a CR before it dropped: no stored name can hold one), or a NUL when
// nullSeparated, or with the file; empty ones are skipped.
class PathList {
 public:
  PathList(std::string name, bool nullSeparated) : name_(std::move(name)), nullSeparated_(nullSeparated) {}
  ~PathList() {
    if (file_ != nullptr && file_ != stdin) std::fclose(file_);
  }
  PathList(const PathList&) = delete;
  PathList& operator=(const PathList&) = delete;

  // -1 with the next PATH in *path, 0 at the end of the list, else the exit
  // code to end with, told.
  int Next(std::string* path) {
    if (file_ == nullptr && (file_ = name_ == "-" ? stdin : std::fopen(name_.c_str(), "rb")) == nullptr)
      return CannotReadFile(name_, errno, "--files-from: ");
    path->clear();
    while (true) {
      if (at_ == got_) {
        if (ended_) return 0;
        at_ = 0;
        got_ = std::fread(block_.data(), 1, block_.size(), file_);
        if (got_ == 0 && std::ferror(file_) != 0) return CannotReadFile(name_, errno, "--files-from: ");
        ended_ = got_ == 0;
        if (ended_ && !path->empty()) return Ended(path);
        continue;
      }
      const char* start = block_.data() + at_;
      const char* end = block_.data() + got_;
      const char* separator =
          static_cast<const char*>(std::memchr(start, nullSeparated_ ? '\0' : '\n', size_t(end - start)));
      const char* stop = separator != nullptr ? separator : end;
      if (!nullSeparated_ && std::memchr(start, '\0', size_t(stop - start)) != nullptr)
        return NoList("holds a NUL byte");
      path->append(start, stop);
      at_ = size_t(stop - block_.data());
      if (path->size() > kLongestListedPath)
        return NoList("is longer than " + std::to_string(kLongestListedPath) + " bytes");
      if (separator == nullptr) continue;
      ++at_;
      if (Ended(path) == -1) return -1;
    }
  }

 private:
  // -1 when the PATH just ended is not empty once its CR is dropped, else 0.
  int Ended(std::string* path) {
    ++number_;
    if (!nullSeparated_ && !path->empty() && path->back() == '\r') path->pop_back();
    return path->empty() ? 0 : -1;
  }

  int NoList(const std::string& what) {
    Complain("--files-from: " + Quoted(name_) + (nullSeparated_ ? " PATH " : " line ") + std::to_string(number_ + 1) +
             " " + what + ": it is no list of PATHs" + (nullSeparated_ ? "" : " (--null for one ended by NULs?)"));
    return kExitInput;
  }

  const std::string name_;
  const bool nullSeparated_;
  std::FILE* file_ = nullptr;
  std::vector<char> block_ = std::vector<char>(size_t(1) << 16);
  size_t at_ = 0;   // into block_
  size_t got_ = 0;  // bytes in block_
  bool ended_ = false;
  uint64_t number_ = 0;  // PATHs ended so far, empty ones too
};

// A size as --help writes it: with the largest suffix that divides it.
std::string SizeText(uint64_t size) {
  static const char kSuffixes[] = "KMG";
  std::string suffix;
  for (const char* s = kSuffixes; *s != '\0' && size != 0 && size % 1024 == 0; ++s) {
    size /= 1024;
    suffix = std::string(1, *s);
  }
  return std::to_string(size) + suffix;
}

// The option that takes a value, with what the value must be; where tar
// or zip give the letter another meaning, what mkvesk has for it.
std::string WantedValue(int option) {
  switch (option) {
    case 'E':
      return "--entry-comment: NAME=TEXT is wanted";
    case 'v':
      return "-v, --volume-size: a volume size in bytes is wanted, at least " + std::to_string(VolumeSizeMinimum) +
             ", with K, M or G (mkvesk has no verbose option: its progress shows on a terminal)";
    case 'l':
      return "-l, --level: 0 to " + std::to_string(LevelMaximum) + " is wanted";
    case 'S':
      return "--solid-size: 0, or " + SizeText(SolidSizeMinimum) + " to " + SizeText(SolidSizeMaximum) +
             " is wanted";
    case 'T':
      return "-T, --threads: a number of threads is wanted, 1 to " + std::to_string(ThreadsMaximum) +
             " (a list of PATHs is --files-from FILE)";
  }
  return "an option (see 'mkvesk --help')";
}

// Returns -1 when parsing went through, else the exit code to end with.
int ApplyOption(int option, const char* value, Options* options) {
  uint64_t number = 0;
  switch (option) {
    case 'c':
      options->comment = value;
      return -1;
    case 'F':
      return ReadCommentFile(value, &options->comment);
    case 'E': {
      const char* equals = std::strchr(value, '=');
      if (equals == nullptr) break;
      options->entryComments.emplace_back(std::string(value, equals), equals + 1);
      return -1;
    }
    case 'v':
      if (!ParseNumber(value, VolumeSizeMinimum, UINT64_MAX, true, &options->volumeSize)) break;
      return -1;
    case 'l':
      if (!ParseNumber(value, 0, LevelMaximum, false, &number)) break;
      options->level = int(number);
      return -1;
    case 'S':
      if (!ParseNumber(value, 0, SolidSizeMaximum, true, &number)) break;
      if (number != 0 && number < SolidSizeMinimum) break;
      options->solidSize = int32_t(number);
      return -1;
    case 'T':
      if (!ParseNumber(value, 1, ThreadsMaximum, false, &number)) break;
      options->threads = int(number);
      return -1;
    case 'C':
      // One directory for every PATH: tar's -C changes it for the PATHs
      // after it, which a second -C, or one after a PATH, would expect.
      if (!options->directory.empty() || !options->paths.empty()) {
        Complain(std::string("option '-C' ") + (options->directory.empty() ? "after a PATH" : "given twice") +
                 ": mkvesk takes every PATH relative to one -C DIR, given before the PATHs");
        return kExitInput;
      }
      options->directory = value;
      return -1;
    case '@':
      options->pathLists.emplace_back("-");
      return -1;
    case 'X':
      options->excludePatterns.emplace_back(value);
      return -1;
    case 'L':
      options->pathLists.emplace_back(value);
      return -1;
    case '0':
      options->nullSeparated = true;
      return -1;
    case 'q':
      options->quiet = true;
      return -1;
    case 'h':
      options->dereference = true;
      return -1;
    case 'Y':
      options->sync = false;
      return -1;
    case 'O':
      options->storedMetadata &= ~StoreOwners;
      return -1;
    case 'A':
      options->storedMetadata &= ~StoreAttributes;
      return -1;
    case 'K':
      options->storedMetadata &= ~StoreHardLinks;
      return -1;
    case 'P':
      options->storedMetadata &= ~StoreHoles;
      return -1;
    case 's':
      options->strict = true;
      return -1;
    case 'H':
      std::printf(kHelp, int(EntryNameMaximum), int(VolumeSizeMinimum), int(LevelMaximum), int(LevelByEntryWhole),
                  int(LevelByEntryStreamed), int(StreamedEntryMiB), SizeText(SolidSizeMinimum).c_str(),
                  SizeText(SolidSizeMaximum).c_str(), SizeText(SolidSizeByDefault).c_str(),
                  int(kLongestListedPath), int(CommentMaximum));
      return kExitOk;
    case 'V':
      std::printf("mkvesk %d.%d.%d (libdevesk %s)\n", DEVESK_VERSION_MAJOR, DEVESK_VERSION_MINOR,
                  DEVESK_VERSION_PATCH, VESKVersion());
      return kExitOk;
  }
  Complain("invalid value " + Quoted(value) + " for " + WantedValue(option));
  return kExitInput;
}

// What mkvesk has where a tar or zip user reaches for `letter`.
std::string InsteadOf(int letter) {
  switch (letter) {
    case 'f':
      return ": mkvesk takes the archive as its first argument, with no -f: mkvesk [OPTIONS] ARCHIVE.vsk PATH...";
    case 'z':
    case 'j':
    case 'J':
    case 'a':
      return ": mkvesk always compresses, with zstd (-l, --level N sets how hard)";
    case 'x':
      return ": mkvesk only makes archives ('dvkdll X ARCHIVE' extracts one); --exclude PATTERN leaves files out";
    case 't':
      return ": mkvesk only makes archives ('dvkdll L ARCHIVE' lists one)";
    case 'r':
    case 'u':
    case 'A':
      return ": mkvesk always stores directories with all they hold, and makes a new archive (it adds to none)";
  }
  if (letter >= '0' && letter <= '9') return ": the level is -l N, 0 to " + std::to_string(LevelMaximum);
  return "";
}

// getopt's own messages would print the argument raw: an option is a name
// too when a file name that starts with '-' comes from a wildcard.
void ComplainOfOption(int result, char** argv) {
  const std::string argument = argv[optind - 1];
  if (result == ':') {
    Complain("option " + Quoted(argument) + " needs a value");
  } else if (argument.compare(0, 2, "--") == 0 || optopt == 0) {
    Complain("invalid option " + Quoted(argument));
  } else {
    Complain("invalid option " + Quoted(std::string("-") + char(optopt)) + InsteadOf(optopt));
  }
  std::fputs("Try 'mkvesk --help'.\n", stderr);
}

// tar's -cf: an attached -c value (-cf, -czf, -cvf) is a bundle of tar's
// letters far more often than a comment, and a value that is an option
// (-c -f) is one too; each would be a comment, silently.  -1 when `value`
// is none of them, else the exit code, told.
int RefuseOptionAsValue(int option, const char* value, char** argv) {
  const std::string given = argv[optind - 1];
  if (option == 'c' && given.compare(0, 2, "--") != 0 && given != value) {
    Complain("option " + Quoted(given) + ": -c is the archive comment, given apart (-c TEXT) or as --comment=TEXT; "
             "mkvesk needs neither -c nor -f to make an archive: mkvesk [OPTIONS] ARCHIVE.vsk PATH...");
    return kExitInput;
  }
  if (given == value && value[0] == '-' && value[1] != '\0') {
    Complain("option " + Quoted(argv[optind - 2]) + " needs a value, not the option " + Quoted(value) +
             " (a value that starts with '-' goes as --name=VALUE)");
    return kExitInput;
  }
  return -1;
}

int ParseCommandLine(int argc, char** argv, Options* options) {
  static const option kLongOptions[] = {
      {"comment", required_argument, nullptr, 'c'},     {"comment-file", required_argument, nullptr, 'F'},
      {"entry-comment", required_argument, nullptr, 'E'}, {"volume-size", required_argument, nullptr, 'v'},
      {"level", required_argument, nullptr, 'l'},       {"threads", required_argument, nullptr, 'T'},
      {"directory", required_argument, nullptr, 'C'},   {"quiet", no_argument, nullptr, 'q'},
      {"solid-size", required_argument, nullptr, 'S'},  {"exclude", required_argument, nullptr, 'X'},
      {"files-from", required_argument, nullptr, 'L'},  {"null", no_argument, nullptr, '0'},
      {"help", no_argument, nullptr, 'H'},              {"dereference", no_argument, nullptr, 'h'},
      {"strict", no_argument, nullptr, 's'},            {"no-sync", no_argument, nullptr, 'Y'},
      {"version", no_argument, nullptr, 'V'},
      {"no-owner", no_argument, nullptr, 'O'},          {"no-xattrs", no_argument, nullptr, 'A'},
      {"hard-dereference", no_argument, nullptr, 'K'},
      {"no-sparse", no_argument, nullptr, 'P'},
      {nullptr, 0, nullptr, 0}};
  int option = 0;
  opterr = 0;
  // '-': the archive and the PATHs come in order among the options (as 1),
  // so that a -C after a PATH is seen as such.
  size_t given = 0;
  const auto take = [&](const char* argument) {
    (given++ == 0 ? options->archive : options->paths.emplace_back()) = argument;
  };
  while ((option = getopt_long(argc, argv, "-:c:v:l:T:C:qh@", kLongOptions, nullptr)) != -1) {
    if (option == 1) {
      take(optarg);
      continue;
    }
    if (option == '?' || option == ':') {
      ComplainOfOption(option, argv);
      return kExitInput;
    }
    int exitCode = optarg != nullptr ? RefuseOptionAsValue(option, optarg, argv) : -1;
    if (exitCode == -1) exitCode = ApplyOption(option, optarg, options);
    if (exitCode != -1) return exitCode;
  }
  for (; optind < argc; ++optind) take(argv[optind]);
  if (given < (options->pathLists.empty() ? 2u : 1u)) {
    Complain("an archive name and at least one PATH or --files-from are needed (see 'mkvesk --help')");
    return kExitInput;
  }
  return -1;
}

// What the engine says: warnings at once, the reason of a failure kept
// for the caller of the operation that fails, which knows what it means.
std::string gFailure;

void ClearProgressLine();  // a progress line shown makes way for a warning

void VESK_CALL OnMessage(int32_t kind, char* text) {
  if (kind == MessageWarning) {
    ClearProgressLine();
    Complain(text);
  } else {
    gFailure = text;
  }
}

// A progress line redrawn in place a few times a second, of the entries
// found so far; after a finish that went through, its last state stays,
// with what the PATHs left out.
class ProgressLine {
 public:
  void Show(const WriteProgressRecord& progress) {
    last_ = progress;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastShown_ < std::chrono::milliseconds(250)) return;
    lastShown_ = now;
    Draw("\r", "   ");
  }

  void Keep(uint64_t skipped, uint64_t excluded) {
    if (shown_)
      Draw("\r\033[K", (", " + std::to_string(skipped) + " skipped, " + std::to_string(excluded) + " excluded\n").c_str());
    kept_ = true;
  }

  // Makes way for a message; the next Show draws the line again.
  void Clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    lastShown_ = {};
  }

  ~ProgressLine() {
    if (shown_ && !kept_) std::fputs("\r\033[K", stderr);
  }

 private:
  void Draw(const char* start, const char* end) {
    const unsigned percent = last_.BytesTotal == 0 ? 100 : unsigned(last_.BytesDone * 100 / last_.BytesTotal);
    std::fprintf(stderr, "%smkvesk: %llu/%llu entries, %.1f/%.1f MiB (%u%%)%s", start,
                 static_cast<unsigned long long>(last_.EntriesDone),
                 static_cast<unsigned long long>(last_.EntriesTotal), last_.BytesDone / 1048576.0,
                 last_.BytesTotal / 1048576.0, percent, end);
    shown_ = true;
  }

  WriteProgressRecord last_{};
  std::chrono::steady_clock::time_point lastShown_{};
  bool shown_ = false;
  bool kept_ = false;
};

ProgressLine* gProgressLine = nullptr;  // while one is shown

void ClearProgressLine() {
  if (gProgressLine != nullptr) gProgressLine->Clear();
}

// Set when the walks found nothing to store: no archive is then written.
bool gNothingToStore = false;

// The engine asks here as it writes, so a stop signal stops it too.  The
// walks count entries as they find them: none at all by the call before
// the volumes are published, the only one that can see none, means that
// nothing is to be stored.
int32_t VESK_CALL OnProgress(WriteProgressRecord* progress) {
  if (progress->EntriesTotal == 0) {
    gNothingToStore = true;
    return AnswerStop;
  }
  if (gProgressLine != nullptr) gProgressLine->Show(*progress);
  return gStop.load() ? AnswerStop : AnswerContinue;
}

// -1 for ResultSuccess, else the exit code, with the engine's reason told
// after `context`.
int ExitCodeOf(int32_t result, const std::string& context = "") {
  switch (result) {
    case ResultSuccess:
      return -1;
    case ResultAborted:
      DieBySignal();
    case ResultNoMemory:
      Complain("out of memory");
      return kExitOutput;
  }
  Complain(context + gFailure);
  if (result == ResultNotFound) return kExitInput;
  return result == ResultBadInput || result == ResultReadError ? kExitInput : kExitOutput;
}

WriterHandle Create(Options& options, int* exitCode) {
  ArchiveCreateRecord record{};
  record.ArchiveName = &options.archive[0];
  record.Comment = &options.comment[0];
  record.CommentSize = int32_t(options.comment.size());
  record.Level = options.level == 0 ? int32_t(LevelStored) : options.level;
  record.VolumeSize = options.volumeSize;
  record.Threads = options.threads;
  record.SolidSize = options.solidSize == 0 ? int32_t(SolidSizeNone) : options.solidSize;
  record.MessageProc = OnMessage;
  record.ProgressProc = OnProgress;
  WriterHandle handle = VESKCreateArchive(&record);
  *exitCode = ExitCodeOf(record.CreateResult);
  // Entries go into the archive as the walks find them, so that memory
  // does not grow with the trees.
  if (*exitCode == -1) *exitCode = ExitCodeOf(VESKSetWalkAtFinish(handle, 1));
  if (*exitCode == -1 && options.dereference) *exitCode = ExitCodeOf(VESKSetDereference(handle, 1));
  if (*exitCode == -1 && !options.strict) *exitCode = ExitCodeOf(VESKSetLeaveOutUnstorable(handle, 1));
  if (*exitCode == -1 && !options.sync) *exitCode = ExitCodeOf(VESKSetSync(handle, 0));
  if (*exitCode == -1) *exitCode = ExitCodeOf(VESKSetStoredMetadata(handle, options.storedMetadata));
  return handle;
}

// Each --exclude, each PATH, then each --entry-comment: the last one given
// for a NAME wins.
int AddEntries(WriterHandle handle, Options& options) {
  for (std::string& pattern : options.excludePatterns) {
    const int exitCode = ExitCodeOf(VESKExcludePattern(handle, &pattern[0]));
    if (exitCode != -1) return exitCode;
  }
  char* directory = options.directory.empty() ? nullptr : &options.directory[0];
  uint64_t given = 0;
  const auto add = [&](std::string& path) {
    ++given;
    return ExitCodeOf(VESKAddPath(handle, directory, &path[0], nullptr));
  };
  for (std::string& path : options.paths) {
    const int exitCode = add(path);
    if (exitCode != -1) return exitCode;
  }
  // Each list is read as its PATHs are added; a list without end (a pipe,
  // a terminal) is stopped by a signal at once, as nothing is made yet.
  for (const std::string& name : options.pathLists) {
    PathList list(name, options.nullSeparated);
    std::string path;
    int listed = -1;
    while ((listed = list.Next(&path)) == -1) {
      const int exitCode = add(path);
      if (exitCode != -1) return exitCode;
    }
    if (listed != 0) return listed;
  }
  if (given == 0) {
    Complain("nothing to store: no PATH is given, and the lists hold none");
    return kExitInput;
  }
  for (auto& nameAndText : options.entryComments) {
    std::string& text = nameAndText.second;
    const int32_t result = VESKSetEntryComment(handle, &nameAndText.first[0], &text[0], int32_t(text.size()));
    const int exitCode = ExitCodeOf(result, "--entry-comment: ");
    if (exitCode != -1) return exitCode;
  }
  return -1;
}

// -1 when every input was stored as it was, else a word on what was not,
// after the warnings that named them.
int NotAllStored(WriterHandle handle) {
  uint64_t leftOut = 0;
  uint64_t changed = 0;
  VESKGetUnstorable(handle, &leftOut, &changed);
  if (leftOut == 0 && changed == 0) return -1;
  const auto count = [](uint64_t number, const char* what) {
    return std::to_string(number) + (number == 1 ? " input " : " inputs ") + what;
  };
  std::string what = leftOut != 0 ? count(leftOut, "left out") : "";
  if (changed != 0) what += (what.empty() ? "" : " and ") + count(changed, "changed while read");
  Complain("the archive is written without every input as it was: " + what + " (see above)");
  return kExitNotAllStored;
}

int Finish(WriterHandle handle, const Options& options) {
  ProgressLine line;
  if (!options.quiet && isatty(STDERR_FILENO)) gProgressLine = &line;
  // Only the finish makes files: until it, a stop signal ends mkvesk at
  // once, a read of a list waiting at a terminal or a pipe included.  The
  // handler only sets flags, so restarted calls do no harm, and nothing
  // looks at them while the volumes are renamed into place.
  CatchStopSignals();
#ifdef SIGXFSZ
  // A volume past the file-size limit is a write error that names it, not
  // an end without a word.
  signal(SIGXFSZ, SIG_IGN);
#endif
  const int32_t result = VESKFinishArchive(handle);
  gProgressLine = nullptr;
  if (gNothingToStore) {
    Complain("nothing to store: every PATH was skipped, excluded, left out or holds nothing");
    return kExitInput;
  }
  // A comment's NAME is looked for as the walks go.
  if (result != ResultSuccess) return ExitCodeOf(result, result == ResultNotFound ? "--entry-comment: " : "");
  uint64_t skipped = 0;
  uint64_t excluded = 0;
  VESKGetLeftOut(handle, &skipped, &excluded);
  line.Keep(skipped, excluded);
  // The stop came after the last moment the finish looks at it: the renames
  // ran to their end, and the archive stands whole.
  if (gStop.load()) {
    Complain("stopped, after " + Quoted(options.archive) + " was published whole");
    DieBySignal();
  }
  return NotAllStored(handle);
}

int Write(Options& options) {
  int exitCode = -1;
  WriterHandle handle = Create(options, &exitCode);
  if (exitCode == -1) exitCode = AddEntries(handle, options);
  if (exitCode == -1) exitCode = Finish(handle, options);
  // Without a finish that went through, nothing of the archive is made.
  VESKCloseWriter(handle);
  return exitCode == -1 ? kExitOk : exitCode;
}

int Run(int argc, char** argv) {
  Options options;
  const int parsed = ParseCommandLine(argc, argv, &options);
  if (parsed != -1) return parsed;
  return Write(options);
}

}  // namespace

// glibc raises its mmap threshold past each large buffer freed, and later
// ones of that size then come from the arena of the thread that asks: the
// writer's workers would each keep the most they ever held, not what they
// hold.  Above a fixed threshold every large buffer is the system's again
// when freed, and only its written pages ever count.
void ReturnLargeBuffersWhenFreed() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
#endif
}

int main(int argc, char** argv) {
  ReturnLargeBuffersWhenFreed();
  return Run(argc, argv);
}
