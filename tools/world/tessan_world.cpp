// tessan-world: checks a world's chunk files and draws the whole world as one image, with the
// game's own chunk code so the two never disagree about the format.
//
// Sections: help texts | arguments | commands | entry point
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "game/fd_io.h"
#include "png_write.h"
#include "world_tool.h"

namespace game {

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_PROBLEMS = 1; // check: the world has problems; map: no image written
constexpr int EXIT_USAGE = 2;    // bad arguments, or no world where one was named

// Relative, so it is looked up from the directory the tool is started in. The help texts spell the
// same path out and have to change with it.
constexpr const char* DEFAULT_WORLD = "data/worlds/test_world";

// ---- Help texts -------------------------------------------------------------------------------

constexpr const char* MAIN_HELP = R"(Usage: tessan-world COMMAND [ARGUMENTS]

Reads a world's chunk files without ever changing them.

Commands:
  check [WORLD_DIR]                         print every problem in the world's chunk files
  map [WORLD_DIR] -o FILE.png [--scale N]   draw the whole world as one PNG image

WORLD_DIR is a world's directory, data/worlds/test_world when left out.
'tessan-world COMMAND --help' describes each command.

Example:
  tessan-world check data/worlds/test_world)";

// The file size is written out in this text, while check_chunk_file prints CHUNK_FILE_SIZE, so a
// change of the chunk format's size has to be made here too.
constexpr const char* CHECK_HELP = R"(Usage: tessan-world check [WORLD_DIR]

Reads every file in WORLD_DIR/chunks (default data/worlds/test_world) and prints one line per
problem: a chunk file that is damaged (shorter than 23568 bytes, or unreadable) or longer than
that; a chunk name that holds no regular file (a symlink, pipe, device or directory, which the
game keeps aside without following it); a file that holds other coordinates than its name says;
type, interactable or interaction bytes outside the known values, with counts; a leftover
X_Y.tmp-... of a write that did not finish; a damaged file the game kept aside as X_Y.damaged-N;
a name the game never uses. Then one summary line. No file is changed.

A world that a game has open now is said to be so first, and that game's temporaries are its
saves in progress, not problems.

Exit status: 0 the world is sound, 1 it has problems, 2 bad arguments or no such world.

Example:
  tessan-world check data/worlds/test_world)";

// The range and default of --scale are written out here, but parse_scale tests MIN_MAP_SCALE and
// MAX_MAP_SCALE and Args holds the default; keep them in step.
constexpr const char* MAP_HELP = R"(Usage: tessan-world map [WORLD_DIR] -o FILE.png [--scale N]

Draws the world in WORLD_DIR (default data/worlds/test_world) as one PNG covering the box of all
its chunk files: x grows to the right, y downward, each tile N x N pixels in its own colour.
Empty (NOTHING) tiles are transparent, chunks with no file dark grey, and damaged chunks (short,
unreadable, not a regular file, or only kept aside as X_Y.damaged-N) red. No world file is
changed, and the image is never written into the world's chunks directory. A world that a game
has open now is said to be so: the map shows the chunks saved so far.

Options:
  -o, --output FILE   the image to write; an existing file is replaced. Never inside the
                      world's chunks directory, nor with a chunk file's name
  --scale N           pixels per tile edge, 1 to 16 (default 1)

Exit status: 0 image written, 1 not written (cannot write, too large, no chunks),
2 bad arguments or no such world.

Example:
  tessan-world map data/worlds/test_world -o world.png --scale 4)";

// ---- Arguments --------------------------------------------------------------------------------

struct Args {
    // When set, the other fields may be incomplete, since parse_args stops at the help option.
    // run_world_tool looks at it before running a command.
    bool help = false;
    std::string world_dir = DEFAULT_WORLD;
    // Empty means no -o was given; parse_args refuses that for map, and run_check does not read
    // it.
    std::string output;
    int scale = 1;
};

// Prints "tessan-world COMMAND: message" and where to look, and gives the usage exit status.
int usage_error(const std::string& command, const std::string& message) {
    // An empty command leaves out the space as well: "Try 'tessan-world --help'." against "Try
    // 'tessan-world map --help'."
    const std::string prefix = "tessan-world" + (command.empty() ? "" : " " + command);
    print_error_line(prefix + ": " + message);
    print_error_line("Try '" + prefix + " --help'.");
    return EXIT_USAGE;
}

// from_chars takes no leading space or plus sign, and last == end refuses trailing text: "4" gives
// 4, while "4x" and "2.5" stop early and fail. A number out of range, such as 0, is already stored
// in scale when false is returned, so the caller must not go on with it.
bool parse_scale(const std::string& text, int& scale) {
    const char* end = text.data() + text.size();
    const auto [last, ec] = std::from_chars(text.data(), end, scale);
    return !text.empty() && ec == std::errc() && last == end && scale >= MIN_MAP_SCALE &&
           scale <= MAX_MAP_SCALE;
}

// Returns -1 when args is complete, else the exit status of the usage error already printed.
int parse_args(const std::string& command, const std::vector<std::string>& words, Args& args) {
    const bool map = command == "map";
    bool have_dir = false;
    // Words are taken from left to right, and the first error or help option ends the loop: "check
    // --bad --help" is a usage error, "check --help --bad" prints the help.
    for (size_t i = 0; i < words.size(); i++) {
        std::string word = words[i];
        if (word == "--help" || word == "-h") {
            args.help = true;
            return -1;
        }
        // A lone "-" and an empty word are not options; they fall through and are taken as the
        // world directory.
        if (word.size() > 1 && word[0] == '-') {
            std::string value;
            bool has_value = false;
            // Only long options are split, at the first '=': "--output=a=b.png" gives the value
            // "a=b.png". "-o=a.png" stays whole and is refused as an unknown option.
            if (const size_t eq = word.find('=');
                word.starts_with("--") && eq != std::string::npos) {
                value = word.substr(eq + 1);
                word.resize(eq);
                has_value = true;
            }
            const bool takes_value =
                map && (word == "-o" || word == "--output" || word == "--scale");
            if (!takes_value) return usage_error(command, "unknown option '" + word + "'");
            if (!has_value) {
                // The next word is the value whatever it looks like, so "-o --help" names a file
                // called --help. Stepping i over it keeps the loop from reading it again as an
                // argument.
                if (i + 1 == words.size()) return usage_error(command, word + " needs a value");
                value = words[++i];
            }
            if (word == "--scale") {
                if (!parse_scale(value, args.scale)) {
                    return usage_error(command, "--scale '" + value +
                                                    "' is not a whole number from " +
                                                    std::to_string(MIN_MAP_SCALE) + " to " +
                                                    std::to_string(MAX_MAP_SCALE));
                }
            } else {
                // Reached by "--output=" or by an empty word after -o. Stored, an empty name would
                // look like no output at all to the test after the loop.
                if (value.empty()) return usage_error(command, word + " needs a file name");
                args.output = value;
            }
            continue;
        }
        if (have_dir) return usage_error(command, "unexpected argument '" + word + "'");
        args.world_dir = word;
        have_dir = true;
    }
    // Has to wait for the end of the loop, because -o may stand before or after the directory.
    if (map && args.output.empty()) return usage_error(command, "no output file; give -o FILE.png");
    return -1;
}

// The counts only help on a terminal; in a pipe or a log they would be noise.
FILE* progress_stream() {
    // A null stream turns the count off in show_progress.
    return ::isatty(STDERR_FILENO) ? stderr : nullptr;
}

// Compares device and inode after following symlinks, so a link to the directory or another
// spelling of its path still matches. If either path cannot be examined, the answer is false.
bool same_directory(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Reads no world at all when the image could not be written anyway. Never writes where the game
// keeps its chunks, or under a name the game would take for one of its files.
bool output_writable(const std::string& path, const std::string& world_dir, std::string& error) {
    namespace fs = std::filesystem;
    // A bare "world.png" has no parent path; without the "." the directory tests below would ask
    // about an empty path and fail.
    fs::path dir = fs::path(path).parent_path();
    if (dir.empty()) dir = ".";
    // The name is judged by itself, so 1_2.chunk is refused in any directory, not just in a
    // world's own.
    if (parse_chunk_file_name(fs::path(path).filename().string()).kind != ChunkFileKind::UNKNOWN) {
        error = "cannot write " + path + ": that is the name of a chunk file";
    } else if (same_directory(dir.string(), world_dir + "/chunks")) {
        error = "cannot write " + path + ": it is inside the world's chunks directory";
    } else if (is_directory(path)) {
        error = "cannot write " + path + ": it is a directory";
    } else if (!is_directory(dir.string())) {
        error = "cannot write " + path + ": no directory " + dir.string();
    } else if (::access(dir.c_str(), W_OK) != 0) {
        // The permission asked for is the directory's, since the image need not exist yet. It can
        // change before the image is written, so run_map still handles a failed write.
        error = "cannot write " + path + ": directory " + dir.string() + " is not writable";
    } else {
        return true;
    }
    return false;
}

// ---- Commands ---------------------------------------------------------------------------------

int run_check(const Args& args) {
    CheckResult result;
    std::string error;
    // False means the world could not be listed, which is different from a world with problems: no
    // summary is printed and the status is EXIT_USAGE.
    if (!check_world(args.world_dir, result, error, progress_stream())) {
        print_error_line("tessan-world check: " + error);
        return EXIT_USAGE;
    }
    if (result.in_use) print_line(in_use_note(args.world_dir, result));
    for (const std::string& line : result.problems)
        print_line(line);
    print_line(check_summary(result));
    // A running game's saves in progress are not among the problems, so a world in use can still
    // end with EXIT_OK.
    return result.problems.empty() ? EXIT_OK : EXIT_PROBLEMS;
}

int run_map(const Args& args) {
    std::string error;
    // draw_world_map would meet the same error while listing, but its failures give EXIT_PROBLEMS;
    // asking first lets a missing world give EXIT_USAGE.
    if (!world_dir_usable(args.world_dir, error)) {
        print_error_line("tessan-world map: " + error);
        return EXIT_USAGE;
    }
    if (!output_writable(args.output, args.world_dir, error)) {
        print_error_line("tessan-world map: " + error);
        return EXIT_PROBLEMS;
    }
    MapImage image;
    // The || stops at the first failure, so no PNG is written from an unfinished image and error
    // holds the message of the call that failed.
    if (!draw_world_map(args.world_dir, args.scale, image, error, progress_stream()) ||
        !write_png_rgba(args.output, image.width, image.height, image.rgba, error)) {
        print_error_line("tessan-world map: " + error);
        return EXIT_PROBLEMS;
    }
    // Asked after the image is written, so a game that opened the world during the drawing is
    // mentioned too.
    if (world_in_use(args.world_dir)) {
        print_line(args.world_dir + " is open in a game: the map shows the chunks saved so far");
    }
    // Subtracted as unsigned, so the signs of the positions cannot cause an overflow: from -2 to 3
    // the gap is 5, plus 1 makes 6 columns. draw_world_map has already bounded both spans, so
    // their product below fits as well.
    const uint64_t columns =
        static_cast<uint64_t>(image.max_chunk.x) - static_cast<uint64_t>(image.min_chunk.x) + 1;
    const uint64_t rows =
        static_cast<uint64_t>(image.max_chunk.y) - static_cast<uint64_t>(image.min_chunk.y) + 1;
    print_line("chunks " + pos_text(image.min_chunk) + " to " + pos_text(image.max_chunk) + ": " +
               std::to_string(columns) + " x " + std::to_string(rows) +
               (columns * rows == 1 ? " chunk, " : " chunks, ") +
               std::to_string(image.chunks_drawn) + " drawn, " +
               std::to_string(image.chunks_damaged) + " damaged, " +
               std::to_string(image.chunks_missing) + " without a file");
    print_line("wrote " + args.output + ": " + std::to_string(image.width) + " x " +
               std::to_string(image.height) + " pixels, " +
               count_text(static_cast<size_t>(args.scale), "pixel", "pixels") + " per tile");
    return EXIT_OK;
}

} // namespace

// ---- Entry point ------------------------------------------------------------------------------

int run_world_tool(const std::vector<std::string>& words) {
    if (words.empty()) return usage_error("", "no command; use check or map");
    const std::string& command = words[0];
    if (command == "--help" || command == "-h") {
        print_line(MAIN_HELP);
        return EXIT_OK;
    }
    // Tested before parse_args, because the command decides which options are known there and goes
    // into its messages.
    if (command != "check" && command != "map") {
        return usage_error("", "unknown command '" + command + "'; use check or map");
    }
    Args args;
    // Any status from 0 up is an exit status; -1 means carry on, also when help was asked for and
    // the remaining words were left unread.
    const int status = parse_args(command, {words.begin() + 1, words.end()}, args);
    if (status >= 0) return status;
    if (args.help) {
        print_line(command == "map" ? MAP_HELP : CHECK_HELP);
        return EXIT_OK;
    }
    return command == "map" ? run_map(args) : run_check(args);
}

} // namespace game

// argv[0] is left out, so words[0] is the command.
int main(int argc, char** argv) {
    return game::run_world_tool({argv + 1, argv + argc});
}
