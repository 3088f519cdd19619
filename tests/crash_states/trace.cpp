/*
 * Turns an strace log into a list of file operations on the session's own directory, rewrites that
 * list as if parts of the save protocol were left out, and checks the order of its steps. Reading
 * goes line by line: split_call breaks a line into a Call, then Reader resolves its paths and
 * descriptors and appends an Op that keeps the log line for messages. An Op names an open file by
 * a handle that is not reused, so the later passes can look up a sync's path through opens_of.
 * That lookup needs the handle's OPEN to be in the trace, so a rewrite may retarget an OPEN but
 * must not drop it.
 */
#include "trace.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <string_view>

#include "game/chunk_file.h"

namespace crash {

// ---- Paths ------------------------------------------------------------------------------------

std::string parent_path(const std::string& path) {
    // "a/b/c" gives "a/b", and "c" gives "", which is also what normalise makes of ".". The root
    // of the session therefore has one spelling, and parents can be compared with the paths of
    // opened directories as plain strings.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Only the last component is parsed, so a chunk file is recognised in whatever directory it lies.
// The checks and rewrites below use this on a rename's target to tell a save from other renames.
std::optional<game::Vec2i> chunk_pos_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const game::ChunkFileName name =
        game::parse_chunk_file_name(slash == std::string::npos ? path : path.substr(slash + 1));
    if (name.kind != game::ChunkFileKind::CHUNK) return std::nullopt;
    return name.pos;
}

// "a/./b/../c" -> "a/c"; false for an absolute path or one that climbs out of the session.
static bool normalise(const std::string& base, const std::string& rel, std::string* out) {
    if (rel.starts_with("/")) return false;
    std::vector<std::string> parts;
    const std::string joined = base.empty() ? rel : base + "/" + rel;
    size_t start = 0;
    // The bound is <= so that a path ending in "/" still gets its last, empty part, which is then
    // dropped. With "a/b" the parts start at 0 and 2, end becomes 3, and start = 4 ends the loop.
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string part = joined.substr(start, end - start);
        if (part == "..") {
            // A ".." with nothing left to remove would leave the session's directory. The work is
            // on text alone: symbolic links are not followed.
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    out->clear();
    for (const std::string& part : parts)
        *out += (out->empty() ? "" : "/") + part;
    return true;
}

// ---- Reading a log ----------------------------------------------------------------------------

namespace {

// Arguments stay as strace printed them, strings still in their quotes, so decode_string can tell
// a complete string from a cut one.
struct Call {
    std::string name;
    std::vector<std::string> args;
    long long result = -1; // -1 for a failed call
};

// Splits "name(a, "b, c", [d, e]) = 3" into its parts; false on a line of another shape.
bool split_call(std::string_view text, Call* call) {
    const size_t open = text.find('(');
    if (open == std::string_view::npos || open == 0) return false;
    call->name = std::string(text.substr(0, open));
    call->args.clear();
    // Commas and parentheses count as separators only outside quotes and at depth 0. For write(3,
    // "a),b", 4) = 4 the arguments are 3, "a),b" and 4.
    int depth = 0;
    bool quoted = false;
    size_t arg_start = open + 1, i = open + 1;
    for (; i < text.size(); i++) {
        const char c = text[i];
        if (quoted) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\')
                i++;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '[' || c == '{' || c == '(')
            depth++;
        else if ((c == ']' || c == '}') && depth > 0)
            depth--;
        else if (c == ')' && depth > 0)
            depth--;
        else if (c == ')' || (c == ',' && depth == 0)) {
            std::string_view arg = text.substr(arg_start, i - arg_start);
            while (!arg.empty() && arg.front() == ' ')
                arg.remove_prefix(1);
            // An empty piece before a comma is kept, so the arguments after it hold their
            // positions. One before the closing parenthesis is dropped, so a call written as f()
            // has no arguments.
            if (!arg.empty() || c == ',') call->args.emplace_back(arg);
            arg_start = i + 1;
            if (c == ')') break;
        }
    }
    // The closing parenthesis was never reached, so the call is incomplete.
    if (i >= text.size()) return false;
    const size_t eq = text.find("= ", i);
    if (eq == std::string_view::npos) return false;
    std::string_view result = text.substr(eq + 2);
    long long value = -1;
    // from_chars stops at the first character that is not part of the number, so "-1 ENOENT (...)"
    // gives -1. A result with no number, such as "?", also becomes -1 and the call then counts as
    // failed.
    const auto r = std::from_chars(result.data(), result.data() + result.size(), value);
    call->result = r.ec == std::errc() ? value : -1;
    return true;
}

// Decodes a quoted strace string; false when strace cut it short ("..." after the quote).
bool decode_string(std::string_view arg, std::vector<uint8_t>* out) {
    out->clear();
    if (arg.size() < 2 || arg.front() != '"') return false;
    size_t i = 1;
    for (; i < arg.size() && arg[i] != '"'; i++) {
        if (arg[i] != '\\') {
            out->push_back(static_cast<uint8_t>(arg[i]));
            continue;
        }
        const char e = arg[++i];
        if (e == 'x') {
            unsigned v = 0;
            std::from_chars(arg.data() + i + 1, arg.data() + i + 3, v, 16);
            out->push_back(static_cast<uint8_t>(v));
            i += 2;
        } else if (e >= '0' && e <= '7') {
            // Up to three octal digits make one byte, and a shorter run ends at the first other
            // character: \12 is 1 * 8 + 2 = 10. The index moves on by n - 1 because the loop
            // itself steps past the last digit.
            unsigned v = 0;
            size_t n = 0;
            while (n < 3 && arg[i + n] >= '0' && arg[i + n] <= '7')
                v = v * 8 + static_cast<unsigned>(arg[i + n++] - '0');
            out->push_back(static_cast<uint8_t>(v));
            i += n - 1;
        } else {
            // The two strings are matched by position: the letter at index k of the first stands
            // for the character at index k of the second. Any other escaped character, such as a
            // quote or a backslash, stands for itself.
            const std::string_view from = "ntrvf", to = "\n\t\r\v\f";
            const size_t k = from.find(e);
            out->push_back(static_cast<uint8_t>(k == std::string_view::npos ? e : to[k]));
        }
    }
    return i + 1 == arg.size(); // a cut string goes on with "..."
}

// Compares whole pieces between "|" signs, so a flag is not found inside a longer name: O_SYNC
// does not match O_DSYNC.
bool has_flag(const std::string& flags, std::string_view flag) {
    size_t start = 0;
    while (start <= flags.size()) {
        size_t end = flags.find('|', start);
        if (end == std::string::npos) end = flags.size();
        if (std::string_view(flags).substr(start, end - start) == flag) return true;
        start = end + 1;
    }
    return false;
}

// Reads the leading number and ignores what follows it; text that starts with no number gives 0.
long long number(const std::string& arg) {
    long long v = 0;
    std::from_chars(arg.data(), arg.data() + arg.size(), v);
    return v;
}

// One opening of a file. Descriptors made by dup lead to the same Handle and so share its
// position, as they share one file offset in the kernel.
struct Handle {
    std::string path;
    bool directory = false;
    uint64_t position = 0;
};

// Follows the state of the process as the log goes on, so calls must be fed to it in log order.
// Its functions return false only when the whole trace has to be given up; a call that doesn't
// concern the session is skipped with true.
struct Reader {
    Trace& trace;
    std::string* error;
    int line = 0;
    // Descriptor numbers come and go, while handles only grow. After close(5) and another open
    // that returns 5, the number maps to a new handle and earlier operations still refer to the
    // old one.
    std::map<int, int> fds = {}; // descriptor -> handle, for descriptors on session files
    std::vector<Handle> handles = {};
    // Holds the session's root and each directory made during the trace. Any other directory is
    // known as one only when it is opened with O_DIRECTORY.
    std::set<std::string> dirs = {""};

    bool fail(const std::string& why) {
        *error = "line " + std::to_string(line) + ": " + why;
        return false;
    }
    // Returns null for a descriptor that isn't on a session file, which is how calls on the
    // terminal or on files elsewhere drop out. The pointer goes into a vector, so it must not be
    // used after another open has added a handle.
    const Handle* handle_of(const std::string& fd_arg, int* id) {
        const auto it = fds.find(static_cast<int>(number(fd_arg)));
        if (it == fds.end()) return nullptr;
        *id = it->second;
        return &handles[static_cast<size_t>(it->second)];
    }
    // A path argument relative to a directory descriptor argument ("AT_FDCWD" or a number).
    bool resolve(const std::string& dir_arg, const std::string& path_arg, std::string* out) {
        // False covers a cut string, an unknown directory descriptor and a path outside the
        // session alike. Callers with one path ignore such a call; rename and link give up when
        // just one of their two paths resolves.
        std::vector<uint8_t> bytes;
        if (!decode_string(path_arg, &bytes)) return false;
        const std::string rel(bytes.begin(), bytes.end());
        std::string base;
        if (dir_arg != "AT_FDCWD") {
            int id;
            const Handle* h = handle_of(dir_arg, &id);
            if (h == nullptr) return false;
            base = h->path;
        }
        return normalise(base, rel, out);
    }
    Op op(OpKind kind) {
        Op o{kind, {}, {}};
        o.line = line;
        return o;
    }

    bool open(const std::string& dir, const std::string& path_arg, const std::string& flags,
              long long fd) {
        std::string path;
        // A path outside the session makes no entry in fds, so later calls on that descriptor are
        // ignored as well.
        if (!resolve(dir, path_arg, &path)) return true;
        Op o = op(OpKind::OPEN);
        o.path = path;
        o.handle = static_cast<int>(handles.size());
        o.create = has_flag(flags, "O_CREAT");
        o.truncate = has_flag(flags, "O_TRUNC") && !has_flag(flags, "O_RDONLY");
        o.directory = has_flag(flags, "O_DIRECTORY") || dirs.count(path) != 0;
        // An appending write goes to the end of the file, whatever the position, and the reader
        // does not follow file sizes. Its offsets would be wrong, so the trace is refused.
        if (has_flag(flags, "O_APPEND")) return fail("O_APPEND on " + path + " is not modelled");
        handles.push_back({path, o.directory, 0});
        fds[static_cast<int>(fd)] = o.handle;
        trace.push_back(std::move(o));
        return true;
    }

    bool write(const Call& c, bool positional) {
        int id;
        const Handle* h = handle_of(c.args[0], &id);
        // A write that stored nothing makes no operation, so a WRITE in the trace has at least one
        // byte.
        if (h == nullptr || c.result <= 0) return true;
        Op o = op(OpKind::WRITE);
        o.handle = id;
        // strace prints the buffer that was passed, but the kernel may have taken less of it. With
        // write(3, "abcd", 4) = 2 only "ab" is kept and the position moves by 2. A string that
        // strace cut is an error, since missing bytes would pass for a different file content.
        if (!decode_string(c.args[1], &o.data) || o.data.size() < static_cast<size_t>(c.result))
            return fail("written data cut short: record with a larger -s");
        o.data.resize(static_cast<size_t>(c.result));
        Handle& hh = handles[static_cast<size_t>(id)];
        // pwrite64 brings its own offset and leaves the position alone; a plain write starts at
        // the position and moves it on.
        o.offset = positional ? static_cast<uint64_t>(number(c.args[3])) : hh.position;
        if (!positional) hh.position += o.data.size();
        trace.push_back(std::move(o));
        return true;
    }

    bool rename(const std::string& d1, const std::string& p1, const std::string& d2,
                const std::string& p2) {
        std::string from, to;
        const bool in1 = resolve(d1, p1, &from), in2 = resolve(d2, p2, &to);
        if (!in1 && !in2) return true;
        // One side outside would make an entry appear from nowhere or vanish, which the trace has
        // no operation for.
        if (in1 != in2) return fail("rename across the session's directory");
        Op o = op(OpKind::RENAME);
        o.path = from;
        o.path2 = to;
        // A renamed directory must stay known under its new name, or opening it without
        // O_DIRECTORY would make its syncs count as syncs of a file.
        if (dirs.erase(from) != 0) dirs.insert(to);
        trace.push_back(std::move(o));
        return true;
    }

    bool link(const std::string& d1, const std::string& p1, const std::string& d2,
              const std::string& p2) {
        std::string from, to;
        const bool in1 = resolve(d1, p1, &from), in2 = resolve(d2, p2, &to);
        if (!in1 && !in2) return true;
        if (in1 != in2) return fail("link across the session's directory");
        Op o = op(OpKind::LINK);
        o.path = from;
        o.path2 = to;
        trace.push_back(std::move(o));
        return true;
    }

    bool path_op(OpKind kind, const std::string& dir, const std::string& path_arg) {
        std::string path;
        if (!resolve(dir, path_arg, &path)) return true;
        Op o = op(kind);
        o.path = path;
        if (kind == OpKind::MKDIR) dirs.insert(path);
        if (kind == OpKind::RMDIR) dirs.erase(path);
        trace.push_back(std::move(o));
        return true;
    }

    // Turns one finished call into at most one operation. Calls that could change a session file
    // in a way the trace can't express end the reading with an error, so a change is not dropped
    // in silence; calls not named here are ignored.
    bool call(const Call& c) {
        const auto& a = c.args;
        const std::string& n = c.name;
        if (c.result < 0) return true; // a failed call changes nothing
        // A new descriptor replaces whatever that number named before.
        if (n == "openat" || n == "open" || n == "creat" || n == "dup" || n == "dup2" ||
            n == "dup3")
            fds.erase(static_cast<int>(c.result));
        if (n == "openat" && a.size() >= 3) return open(a[0], a[1], a[2], c.result);
        if (n == "open" && a.size() >= 2) return open("AT_FDCWD", a[0], a[1], c.result);
        if (n == "creat" && !a.empty())
            return open("AT_FDCWD", a[0], "O_WRONLY|O_CREAT|O_TRUNC", c.result);
        if (n == "write" && a.size() >= 3) return write(c, false);
        if (n == "pwrite64" && a.size() >= 4) return write(c, true);
        int id;
        if ((n == "writev" || n == "pwritev" || n == "pwritev2") && !a.empty() &&
            handle_of(a[0], &id) != nullptr)
            return fail(n + " on a session file is not modelled");
        if (n == "lseek" && !a.empty() && handle_of(a[0], &id) != nullptr) {
            // The result of lseek is the new absolute offset whatever its whence was, so that
            // argument need not be read.
            handles[static_cast<size_t>(id)].position = static_cast<uint64_t>(c.result);
            return true;
        }
        if ((n == "ftruncate" || n == "fsync" || n == "fdatasync" || n == "close") && !a.empty() &&
            handle_of(a[0], &id) != nullptr) {
            // fsync and fdatasync both become SYNC; from here on the two are not told apart.
            Op o = op(n == "ftruncate" ? OpKind::TRUNC
                      : n == "close"   ? OpKind::CLOSE
                                       : OpKind::SYNC);
            o.handle = id;
            if (n == "ftruncate") o.offset = static_cast<uint64_t>(number(a[1]));
            // Only the descriptor goes. The handle stays in the list, since operations already in
            // the trace refer to it by index.
            if (n == "close") fds.erase(static_cast<int>(number(a[0])));
            trace.push_back(std::move(o));
            return true;
        }
        if ((n == "dup" || n == "dup2" || n == "dup3") && !a.empty() &&
            handle_of(a[0], &id) != nullptr) {
            fds[static_cast<int>(c.result)] = id;
            return true;
        }
        if (n == "rename" && a.size() >= 2) return rename("AT_FDCWD", a[0], "AT_FDCWD", a[1]);
        if ((n == "renameat" || n == "renameat2") && a.size() >= 4) {
            if (a.size() >= 5 && has_flag(a[4], "RENAME_EXCHANGE"))
                return fail("RENAME_EXCHANGE is not modelled");
            return rename(a[0], a[1], a[2], a[3]);
        }
        if (n == "unlink" && !a.empty()) return path_op(OpKind::UNLINK, "AT_FDCWD", a[0]);
        if (n == "unlinkat" && a.size() >= 3)
            return path_op(has_flag(a[2], "AT_REMOVEDIR") ? OpKind::RMDIR : OpKind::UNLINK, a[0],
                           a[1]);
        if (n == "rmdir" && !a.empty()) return path_op(OpKind::RMDIR, "AT_FDCWD", a[0]);
        if (n == "mkdir" && !a.empty()) return path_op(OpKind::MKDIR, "AT_FDCWD", a[0]);
        if (n == "mkdirat" && a.size() >= 2) return path_op(OpKind::MKDIR, a[0], a[1]);
        if (n == "link" && a.size() >= 2) return link("AT_FDCWD", a[0], "AT_FDCWD", a[1]);
        if (n == "linkat" && a.size() >= 5 && !has_flag(a[4], "AT_EMPTY_PATH"))
            return link(a[0], a[1], a[2], a[3]);
        // These calls have no operation of their own. They matter only if one of their quoted
        // arguments lies in the session, so each is tried as a path from the current directory.
        if (n == "linkat" || n == "symlink" || n == "symlinkat" || n == "truncate") {
            for (const std::string& arg : a) {
                std::string path;
                if (arg.starts_with("\"") && resolve("AT_FDCWD", arg, &path))
                    return fail(n + " of a session file is not modelled");
            }
        }
        return true;
    }
};

} // namespace

bool read_trace(const std::string& log_path, Trace& trace, std::string* error) {
    std::ifstream in(log_path);
    if (!in) {
        *error = "cannot read " + log_path;
        return false;
    }
    Reader reader{trace, error};
    // A call interrupted by another thread is logged in two pieces, and a thread has at most one
    // such call open. The first piece waits here until the same thread's "resumed" line.
    std::map<std::string, std::string> unfinished; // by thread id
    std::string text;
    while (std::getline(in, text)) {
        reader.line++;
        std::string_view rest = text;
        // "PID " from -f, then an optional -t/-tt time.
        std::string pid;
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
            pid += rest.front();
            rest.remove_prefix(1);
        }
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        // Whatever starts with a digit here is taken for the time and skipped up to the next
        // space.
        if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
            const size_t space = rest.find(' ');
            if (space == std::string_view::npos) continue;
            rest.remove_prefix(space + 1);
        }
        if (rest.starts_with("+++") || rest.starts_with("---")) continue;
        constexpr std::string_view UNFINISHED = " <unfinished ...>";
        if (rest.ends_with(UNFINISHED)) {
            std::string begun(rest.substr(0, rest.size() - UNFINISHED.size()));
            // A close frees its descriptor on entry, and another thread may be given the same
            // number before this one returns: take it as done now.
            if (begun.starts_with("close(")) {
                Call c;
                // The first piece reads "close(5", so adding ") = 0" makes it a complete,
                // successful call.
                if (split_call(begun + ") = 0", &c) && !reader.call(c)) return false;
                // An empty text marks the close as already applied, so its "resumed" line is
                // skipped and the descriptor, perhaps reused by now, is not closed twice.
                begun.clear();
            }
            unfinished[pid] = std::move(begun);
            continue;
        }
        // Declared outside the block below because rest becomes a view into it and is read after
        // the block ends.
        std::string joined;
        if (rest.starts_with("<... ")) {
            const size_t end = rest.find("resumed>");
            const auto it = unfinished.find(pid);
            if (end == std::string_view::npos || it == unfinished.end()) continue;
            // The 8 skips "resumed>". A first piece of write(3, "ab", 2 and a remainder of ) = 2
            // join into one line. The call takes its place in the trace where it returned, not
            // where it began.
            joined = it->second + std::string(rest.substr(end + 8));
            const bool done = it->second.empty();
            unfinished.erase(it);
            if (done) continue;
            rest = joined;
        }
        Call c;
        if (!split_call(rest, &c)) continue; // signals, exits and notes
        if (!reader.call(c)) return false;
    }
    return true;
}

// ---- Rewriting --------------------------------------------------------------------------------

const char* protocol_name(Protocol p) {
    switch (p) {
    case Protocol::RECORDED:
        return "recorded";
    case Protocol::NO_FLUSH:
        return "no-flush";
    case Protocol::NO_DIR_SYNC:
        return "no-dir-sync";
    case Protocol::IN_PLACE:
        return "in-place";
    case Protocol::NO_COPY_FLUSH:
        return "no-copy-flush";
    case Protocol::NO_ASIDE_SYNC:
        return "no-aside-sync";
    }
    return "?";
}

// "0_0.damaged-12" is such a name; "0_0.damaged-" has no number, and "a.damaged-1/x" is a file
// inside a kept-aside directory, which the search for a "/" after the mark rules out.
bool is_kept_aside_name(const std::string& path) {
    constexpr std::string_view MARK = ".damaged-";
    const size_t at = path.rfind(MARK);
    if (at == std::string::npos || path.find('/', at) != std::string::npos) return false;
    const std::string n = path.substr(at + MARK.size());
    return !n.empty() &&
           std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A rename moves the entry aside, while a link gives the file a second name and leaves the first
// in place. Both count, and only the new name is looked at.
static bool keeps_aside(const Op& op) {
    return (op.kind == OpKind::RENAME || op.kind == OpKind::LINK) && is_kept_aside_name(op.path2);
}

// handle -> its OPEN, for every handle in the trace.
static std::map<int, const Op*> opens_of(const Trace& trace) {
    // The pointers lead into the trace that was passed in, so they last only while it is neither
    // changed nor replaced.
    std::map<int, const Op*> opens;
    for (const Op& op : trace) {
        if (op.kind == OpKind::OPEN) opens[op.handle] = &op;
    }
    return opens;
}

// Adds a CLAIM where a save may be reported durable. The first pass learns which directories are
// synced at some time after a chunk file was renamed into them; the second makes claims for those
// directories wait for the next sync. In a directory with no such sync the rename itself is the
// last step, so the claim follows it at once.
void insert_claims(Trace& trace) {
    const auto opens = opens_of(trace);
    const auto synced_dir = [&](const Op& op) -> const std::string* {
        if (op.kind != OpKind::SYNC || !opens.at(op.handle)->directory) return nullptr;
        return &opens.at(op.handle)->path;
    };
    // The directories this protocol syncs after renaming a chunk file into them.
    std::set<std::string> renamed_into, syncs_after_rename;
    for (const Op& op : trace) {
        // Added before any later sync is looked at, so a sync that comes before the first rename
        // into its directory does not count.
        if (op.kind == OpKind::RENAME && chunk_pos_of(op.path2))
            renamed_into.insert(parent_path(op.path2));
        if (const std::string* dir = synced_dir(op); dir && renamed_into.count(*dir) != 0)
            syncs_after_rename.insert(*dir);
    }
    Trace out;
    std::map<std::string, std::vector<std::string>> waiting; // directory -> renamed chunk files
    const auto claim = [&](const std::string& path, int line) {
        Op c{OpKind::CLAIM, path};
        c.line = line;
        out.push_back(c);
    };
    for (const Op& op : trace) {
        out.push_back(op);
        if (op.kind == OpKind::RENAME && chunk_pos_of(op.path2)) {
            const std::string dir = parent_path(op.path2);
            if (syncs_after_rename.count(dir) != 0)
                waiting[dir].push_back(op.path2);
            else
                claim(op.path2, op.line);
        }
        if (const std::string* dir = synced_dir(op)) {
            // One sync covers all the renames before it: after renames onto 0_0.chunk and
            // 1_0.chunk, a single sync of their directory yields two claims. A rename after the
            // directory's last sync gets none.
            for (const std::string& path : waiting[*dir])
                claim(path, op.line);
            waiting.erase(*dir);
        }
    }
    // Replaced only now, because opens and synced_dir still point into the old trace during the
    // loop.
    trace = std::move(out);
}

// Works on a copy and keeps handles and log lines as they were, so operations still find their
// OPEN and messages still point into the recorded log.
Trace rewrite(const Trace& trace, Protocol p) {
    const auto opens = opens_of(trace);
    Trace out;
    switch (p) {
    case Protocol::RECORDED:
        return trace;
    case Protocol::NO_FLUSH:
    case Protocol::NO_DIR_SYNC:
        for (const Op& op : trace) {
            const bool dir = op.kind == OpKind::SYNC && opens.at(op.handle)->directory;
            const bool file = op.kind == OpKind::SYNC && !dir;
            if ((p == Protocol::NO_FLUSH && file) || (p == Protocol::NO_DIR_SYNC && dir)) continue;
            out.push_back(op);
        }
        return out;
    case Protocol::IN_PLACE: {
        // Each temporary renamed onto a chunk file is opened as that chunk file instead: same
        // writes, same flush, no rename.
        std::vector<bool> dropped(trace.size(), false);
        std::vector<std::string> retarget(trace.size());
        for (size_t r = 0; r < trace.size(); r++) {
            const Op& ren = trace[r];
            if (ren.kind != OpKind::RENAME || !chunk_pos_of(ren.path2)) continue;
            // Searches backwards so that a temporary name used for several saves is matched with
            // its latest creation before this rename.
            for (size_t o = r; o-- > 0;) {
                if (trace[o].kind == OpKind::OPEN && trace[o].path == ren.path && trace[o].create) {
                    retarget[o] = ren.path2;
                    dropped[r] = true;
                    break;
                }
            }
        }
        for (size_t i = 0; i < trace.size(); i++) {
            if (dropped[i]) continue;
            Op op = trace[i];
            if (!retarget[i].empty()) {
                op.path = retarget[i];
                // The chunk file's old content must stay until the writes go over it, which is
                // what makes this an overwrite in place.
                op.truncate = false;
            }
            out.push_back(std::move(op));
        }
        return out;
    }
    case Protocol::NO_COPY_FLUSH: {
        // The handles of the files created here and then kept aside: copies.
        std::set<int> copies;
        for (size_t r = 0; r < trace.size(); r++) {
            if (!keeps_aside(trace[r])) continue;
            for (size_t o = r; o-- > 0;) {
                if (trace[o].kind == OpKind::OPEN && trace[o].path == trace[r].path) {
                    if (trace[o].create) copies.insert(trace[o].handle);
                    // The nearest open decides. If it did not create the file, the entry was there
                    // before and was moved, so its syncs are kept.
                    break;
                }
            }
        }
        for (const Op& op : trace) {
            if (op.kind != OpKind::SYNC || copies.count(op.handle) == 0) out.push_back(op);
        }
        return out;
    }
    case Protocol::NO_ASIDE_SYNC: {
        // The first sync of its directory after each entry kept aside.
        std::set<std::string> waiting;
        for (const Op& op : trace) {
            if (keeps_aside(op)) waiting.insert(parent_path(op.path2));
            // erase both tests and clears the mark, so only one sync is left out per wait. Two
            // entries put aside before the same sync lose just that one, and later syncs of the
            // directory stay.
            if (op.kind == OpKind::SYNC && opens.at(op.handle)->directory &&
                waiting.erase(opens.at(op.handle)->path) != 0)
                continue;
            out.push_back(op);
        }
        return out;
    }
    }
    return out;
}

// ---- Save order -------------------------------------------------------------------------------

// The flush and close of a file written through handle h between ops from and to: "" when both
// came after its last write, else what is wrong.
static std::string flush_order(const Trace& trace, size_t from, size_t to, int h,
                               uint64_t* written) {
    // Indices into the trace, where 0 means not seen: the scan starts at from + 1, so no real
    // match can be 0. With the open at 4, a write at 5, a sync at 6 and a close at 7 the order is
    // right; a second write at 7, after the sync, is a problem.
    size_t last_write = from, synced = 0, closed = 0;
    std::string problem;
    *written = 0;
    for (size_t i = from + 1; i < to; i++) {
        const Op& op = trace[i];
        if (op.handle != h) continue;
        if (op.kind == OpKind::WRITE) {
            if (synced != 0 || closed != 0) problem = "written after flush";
            *written += op.data.size();
            last_write = i;
        }
        // Keeps the first sync but the last close, so a write after the first sync is reported
        // even if another sync follows it.
        if (op.kind == OpKind::SYNC && synced == 0) synced = i;
        if (op.kind == OpKind::CLOSE) closed = i;
    }
    if (!problem.empty()) return problem;
    if (synced == 0 || synced < last_write) return "not flushed after its last write";
    if (closed == 0 || closed < synced) return "not closed after its flush";
    return "";
}

// Checks that what was put aside is durable before its old name is used again. Otherwise a power
// cut could keep the new file but not the kept-aside name, and the old content would be gone. The
// number of entries put aside goes to *asides, so a caller can tell a trace with none from one
// without problems.
std::vector<std::string> check_aside_order(const Trace& trace, int* asides) {
    const auto opens = opens_of(trace);
    std::vector<std::string> problems;
    *asides = 0;
    for (size_t r = 0; r < trace.size(); r++) {
        const Op& aside = trace[r];
        if (!keeps_aside(aside)) continue;
        ++*asides;
        const std::string where =
            "kept aside at log line " + std::to_string(aside.line) + " as " + aside.path2 + ": ";
        // A copy is a temporary of the chunk file it copies; a move keeps the entry itself.
        std::string original = aside.path;
        size_t o = r;
        // When nothing matches, the last test still decrements o from 0, which wraps to
        // static_cast<size_t>(-1); the line below tests for that.
        while (o-- > 0) {
            if (trace[o].kind == OpKind::OPEN && trace[o].path == aside.path) break;
        }
        if (o != static_cast<size_t>(-1) && trace[o].create) {
            // "c/0_0.damaged-1" gives "c/0_0.chunk": the name at risk is that of the chunk file,
            // not of the temporary that held the copy.
            original = aside.path2.substr(0, aside.path2.rfind(".damaged-")) + ".chunk";
            uint64_t written = 0;
            const std::string p = flush_order(trace, o, r, trace[o].handle, &written);
            if (!p.empty()) problems.push_back(where + "the copy was " + p);
        }
        const std::string dir = parent_path(aside.path2);
        // First sync of the directory and first reuse of the original name after the entry was put
        // aside, with 0 for not found. A sync at 12 and a reuse at 15 are in order; the other way
        // round is a problem.
        size_t synced = 0, replaced = 0;
        for (size_t i = r + 1; i < trace.size() && (synced == 0 || replaced == 0); i++) {
            const Op& op = trace[i];
            if (synced == 0 && op.kind == OpKind::SYNC && opens.at(op.handle)->directory &&
                opens.at(op.handle)->path == dir)
                synced = i;
            const bool makes =
                (op.kind == OpKind::OPEN && op.create && op.path == original) ||
                ((op.kind == OpKind::RENAME || op.kind == OpKind::LINK) && op.path2 == original);
            if (replaced == 0 && makes) replaced = i;
        }
        if (synced == 0)
            problems.push_back(where + "its directory was never synced after");
        else if (replaced != 0 && replaced < synced)
            problems.push_back(where + original + " was replaced at log line " +
                               std::to_string(trace[replaced].line) +
                               " before its directory was synced");
    }
    return problems;
}

// Looks at each rename onto a chunk file and expects its source to be created, filled with exactly
// chunk_size bytes, flushed and closed before it. The directory's sync afterwards is asked for
// only with dir_sync, so a trace rewritten without those syncs can still be checked for the rest.
std::vector<std::string> check_save_order(const Trace& trace, uint64_t chunk_size, bool dir_sync,
                                          int* saves) {
    const auto opens = opens_of(trace);
    std::vector<std::string> problems;
    *saves = 0;
    for (size_t r = 0; r < trace.size(); r++) {
        const Op& ren = trace[r];
        if (ren.kind != OpKind::RENAME || !chunk_pos_of(ren.path2)) continue;
        ++*saves;
        const std::string where =
            "rename at log line " + std::to_string(ren.line) + " onto " + ren.path2 + ": ";
        size_t o = r;
        while (o-- > 0) {
            if (trace[o].kind == OpKind::OPEN && trace[o].path == ren.path) break;
        }
        // Without a creating open there is no start from which to count writes, so the other
        // checks are skipped for this rename.
        if (o == static_cast<size_t>(-1) || !trace[o].create) {
            problems.push_back(where + "its source was not created by the save");
            continue;
        }
        uint64_t written = 0;
        const std::string p = flush_order(trace, o, r, trace[o].handle, &written);
        if (written != chunk_size)
            problems.push_back(where + std::to_string(written) + " of " +
                               std::to_string(chunk_size) + " bytes written before it");
        if (!p.empty()) problems.push_back(where + "the temporary was " + p);
        if (dir_sync) {
            const std::string dir = parent_path(ren.path2);
            bool dir_synced = false;
            // Any later sync of the directory will do, since it makes all the entries changed
            // before it durable; several saves may share one.
            for (size_t i = r + 1; i < trace.size() && !dir_synced; i++) {
                dir_synced = trace[i].kind == OpKind::SYNC &&
                             opens.at(trace[i].handle)->directory &&
                             opens.at(trace[i].handle)->path == dir;
            }
            if (!dir_synced) problems.push_back(where + "its directory was never synced after");
        }
    }
    return problems;
}

} // namespace crash
