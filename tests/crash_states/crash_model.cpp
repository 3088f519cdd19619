/*
 * Replays a recorded trace of file operations, works out which directory trees a crash could leave
 * behind and checks them. build_session splits the trace into units, changes that persist or get
 * lost as a whole, and notes syncs, chunk versions and durability claims, all stamped with the
 * index of their op. crash_states takes a count of ops that have run, such as one from
 * crash_points, sorts units into durable and pending, and passes each distinct image it builds to
 * a callback. The two check functions compare such an image with the Session, which has to be
 * built first and is only read afterwards.
 */
#include "crash_model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>

namespace crash {

// Writes are cut at multiples of this, so one large write can persist in part, but never with a
// piece smaller than its share of a block.
constexpr uint64_t BLOCK = 4096;
// Larger than any op index, so it can stand for "no such op" in a size_t.
constexpr size_t NEVER = std::numeric_limits<size_t>::max();

const char* model_name(Model m) {
    return m == Model::WEAK ? "weak" : "ext4";
}

const char* fault_name(Fault f) {
    switch (f) {
    case Fault::TORN:
        return "torn";
    case Fault::MISSING:
        return "missing";
    case Fault::STALE:
        return "stale";
    case Fault::LOST:
        return "lost";
    }
    return "?";
}

// ---- Units ------------------------------------------------------------------------------------

namespace {

constexpr int ROOT = 0;

// The tree as the running program sees it, with every op applied at once. The inode number indexes
// both vectors, and several paths may share one inode after a LINK.
struct Logical {
    std::map<std::string, int> entries{{"", ROOT}}; // path -> inode
    std::vector<bool> is_dir{true};
    std::vector<std::vector<uint8_t>> content{{}};

    // Both vectors must grow together, since the index returned is used for either. Inode 0 is the
    // root, so the first call returns 1.
    int make(bool dir) {
        is_dir.push_back(dir);
        content.emplace_back();
        return static_cast<int>(is_dir.size()) - 1;
    }
    int find(const std::string& path) const {
        const auto it = entries.find(path);
        return it == entries.end() ? -1 : it->second;
    }
};

} // namespace

bool build_session(const Trace& trace, const Image& initial, uint64_t chunk_size, Session& s,
                   std::string* error) {
    // On failure the session is left filled up to the op that failed, so it is usable only when
    // the result is true.
    s = {};
    s.trace = trace;
    s.initial = initial;
    Logical fs;
    for (const auto& [path, e] : initial) { // a parent sorts before what it holds
        const int inode = fs.make(e.dir);
        fs.content[size_t(inode)] = e.data;
        fs.entries[path] = inode;
        // apply starts again from these numbers, so they must be the same inodes that the units
        // refer to.
        s.initial_inodes[path] = inode;
    }
    // Units and syncs follow the inode and not the path, so a write through a handle still reaches
    // its file after a rename or unlink.
    std::map<int, int> handle_inode;
    std::map<int, std::vector<uint8_t>> handle_image; // what a handle wrote from offset 0
    std::set<std::vector<uint8_t>> whole;             // images written whole through one handle

    // After each op: any chunk file whose content changed to a whole image gains a version.
    const auto note_versions = [&](size_t i) {
        // Checking every path, and not just the one the op names, catches a chunk that gets its
        // content by a rename or link: the version is then stamped with that op, not with the
        // earlier writes to the temporary name.
        for (const auto& [path, inode] : fs.entries) {
            if (!chunk_pos_of(path) || fs.is_dir[static_cast<size_t>(inode)]) continue;
            const auto& now = fs.content[static_cast<size_t>(inode)];
            auto& v = s.versions[path];
            // Half-written content is not in the set and adds no version. Content equal to the
            // latest version adds none either, but going back to older content does: A, B, A gives
            // three versions.
            if (whole.count(now) != 0 && (v.empty() || v.back().second != now))
                v.emplace_back(i, now);
        }
    };

    for (size_t i = 0; i < trace.size(); i++) {
        const Op& op = trace[i];
        // Returns false so that a case can report and leave in one statement.
        const auto fail = [&](const std::string& why) {
            *error = "log line " + std::to_string(op.line) + ": " + why;
            return false;
        };
        switch (op.kind) {
        case OpKind::OPEN: {
            int inode = fs.find(op.path);
            // Three outcomes: a new file gives a LINK unit, truncating a file with content gives a
            // TRUNC unit, and any other open changes nothing on disk and gives no unit.
            if (inode < 0 && op.create) {
                const int dir = fs.find(parent_path(op.path));
                if (dir < 0) return fail("created in a directory never seen: " + op.path);
                inode = fs.make(false);
                fs.entries[op.path] = inode;
                Unit u{UnitKind::LINK, i, op.path};
                u.inode = inode;
                u.dir_inode = dir;
                s.units.push_back(u);
            } else if (inode >= 0 && op.truncate && !fs.content[size_t(inode)].empty()) {
                fs.content[size_t(inode)].clear();
                Unit u{UnitKind::TRUNC, i, op.path};
                u.inode = inode;
                s.units.push_back(u);
            }
            handle_inode[op.handle] = inode; // -1: a file outside the session's, only read
            break;
        }
        case OpKind::WRITE: {
            const int inode = handle_inode[op.handle];
            if (inode < 0) return fail("write to a file the session did not make");
            auto& c = fs.content[size_t(inode)];
            const uint64_t old_size = c.size();
            const uint64_t end = op.offset + op.data.size();
            // Writing past the end fills the gap with zeros, and this must happen before the
            // memcpy so that the target range exists.
            if (c.size() < end) c.resize(end);
            std::memcpy(c.data() + op.offset, op.data.data(), op.data.size());
            // The first piece runs only to the next block boundary. A write of 5000 bytes at
            // offset 4000 gives pieces of 96 bytes at 4000, 4096 at 4096 and 808 at 8192.
            for (uint64_t at = op.offset; at < end;) {
                const uint64_t next = std::min(end, (at / BLOCK + 1) * BLOCK);
                Unit u{UnitKind::BLOCK, i};
                u.inode = inode;
                u.offset = at;
                u.data.assign(op.data.begin() + long(at - op.offset),
                              op.data.begin() + long(next - op.offset));
                // Measured against the size before this write. With 5000 bytes in the file, a
                // write of 8192 at 4096 gives a piece at 4096 that counts as an overwrite, though
                // it also extends the file, and an appended piece at 8192.
                u.append = at >= old_size;
                s.units.push_back(std::move(u));
                at = next;
            }
            auto& image = handle_image[op.handle];
            // Only writes that continue exactly where the last one ended build up the image; a
            // write elsewhere leaves it as it was. With a chunk size of 8192, writes of 4096 at 0
            // and then at 4096 make a whole image, and any further bytes take the size past the
            // match.
            if (op.offset == image.size()) {
                image.insert(image.end(), op.data.begin(), op.data.end());
                if (image.size() == chunk_size) whole.insert(image);
            }
            break;
        }
        case OpKind::TRUNC: {
            const int inode = handle_inode[op.handle];
            if (inode < 0) return fail("truncation of a file the session did not make");
            // Can also lengthen the file, in which case the new bytes are zero.
            fs.content[size_t(inode)].resize(op.offset);
            Unit u{UnitKind::TRUNC, i};
            u.inode = inode;
            u.offset = op.offset;
            s.units.push_back(u);
            break;
        }
        case OpKind::SYNC: {
            const int inode = handle_inode[op.handle];
            // A sync of a handle without an inode has no effect on the units, so it is dropped.
            if (inode >= 0) s.syncs.emplace_back(i, inode);
            break;
        }
        // Closing a file makes nothing durable in either model, so it leaves no trace in the
        // session.
        case OpKind::CLOSE:
            break;
        case OpKind::RENAME: {
            const int inode = fs.find(op.path);
            if (inode < 0) return fail("rename of a file never seen: " + op.path);
            // An empty directory moves like a file; one holding entries would move them too.
            if (fs.is_dir[size_t(inode)]) {
                // Paths are sorted, so if anything lies below the directory, the first key not
                // less than "path/" starts with that prefix.
                const auto below = fs.entries.lower_bound(op.path + "/");
                if (below != fs.entries.end() && below->first.starts_with(op.path + "/"))
                    return fail("renames of a directory that holds entries are not modelled");
            }
            const int dir = fs.find(parent_path(op.path2));
            if (dir < 0) return fail("rename into a directory never seen: " + op.path2);
            Unit u{UnitKind::RENAME, i, op.path, op.path2};
            u.inode = inode;
            // Has to be read before the entries change below, because afterwards the target name
            // always exists. kept_units uses it to decide whether the rename carries its data
            // along.
            u.replaces = fs.find(op.path2) >= 0;
            u.dir_inode = fs.find(parent_path(op.path));
            u.dir_inode2 = dir;
            s.units.push_back(u);
            fs.entries.erase(op.path);
            fs.entries[op.path2] = inode;
            break;
        }
        case OpKind::LINK: {
            const int inode = fs.find(op.path);
            if (inode < 0) return fail("link to a file never seen: " + op.path);
            const int dir = fs.find(parent_path(op.path2));
            if (dir < 0) return fail("link in a directory never seen: " + op.path2);
            Unit u{UnitKind::LINK, i, op.path2};
            // The new name refers to the existing inode, so later writes through either name show
            // up under both.
            u.inode = inode;
            u.dir_inode = dir;
            s.units.push_back(u);
            fs.entries[op.path2] = inode;
            break;
        }
        case OpKind::UNLINK:
        case OpKind::RMDIR: {
            if (fs.find(op.path) < 0) return fail("removal of a file never seen: " + op.path);
            Unit u{UnitKind::UNLINK, i, op.path};
            u.dir_inode = fs.find(parent_path(op.path));
            s.units.push_back(u);
            // Only the name goes. The content stays under its inode, because another link or an
            // open handle may still use it.
            fs.entries.erase(op.path);
            break;
        }
        case OpKind::MKDIR: {
            const int dir = fs.find(parent_path(op.path));
            if (dir < 0) return fail("directory made in one never seen: " + op.path);
            const int inode = fs.make(true);
            fs.entries[op.path] = inode;
            Unit u{UnitKind::LINK, i, op.path};
            u.inode = inode;
            u.dir = true;
            u.dir_inode = dir;
            s.units.push_back(u);
            break;
        }
        case OpKind::CLAIM: {
            // A file that never held a whole version (written in place over a longer one) is
            // claimed as its version 1, which no state can hold.
            const auto& v = s.versions[op.path];
            // Claims are zero-based indexes into the versions seen before this op: with three
            // versions the claim is 2, which the findings print as version 3.
            s.claims[op.path].emplace_back(i, std::max(0, static_cast<int>(v.size()) - 1));
            break;
        }
        }
        note_versions(i);
    }
    return true;
}

// ---- Crash points -----------------------------------------------------------------------------

std::vector<size_t> crash_points(const Session& s) {
    // A point is the number of ops that ran before the crash, so a unit at op 4 gives point 5. Ops
    // with no unit, sync or claim change neither the possible states nor the expectations, so they
    // need no point of their own; the set removes duplicates and sorts.
    std::set<size_t> points;
    for (const Unit& u : s.units)
        points.insert(u.op + 1);
    for (const auto& [op, inode] : s.syncs)
        points.insert(op + 1);
    for (const auto& [path, claims] : s.claims) {
        for (const auto& [op, version] : claims)
            points.insert(op + 1);
    }
    points.insert(s.trace.size());
    return {points.begin(), points.end()};
}

namespace {

bool is_metadata(const Unit& u) {
    // Truncation counts as metadata, so under EXT4 it commits in order with links, unlinks and
    // renames.
    return u.kind != UnitKind::BLOCK;
}

// The first op at or after `from`, and before `ops`, that fsyncs one of the inodes; NEVER if none.
size_t first_sync(const Session& s, size_t from, size_t ops, int inode, int inode2 = -2) {
    // Syncs are stored in trace order, so the first match is the earliest. The default -2 for the
    // second inode matches nothing, as only inodes from 0 up are recorded.
    for (const auto& [op, synced] : s.syncs) {
        if (op >= from && op < ops && (synced == inode || synced == inode2)) return op;
    }
    return NEVER;
}

// When the unit became durable under the model, NEVER if not before `ops`.
size_t durable_at(const Session& s, Model m, const Unit& u, size_t ops) {
    // File data needs an fsync of its own file in both models. Under WEAK so does a truncation,
    // while changes to names need an fsync of the directory that holds them.
    if (u.kind == UnitKind::BLOCK || (u.kind == UnitKind::TRUNC && m == Model::WEAK))
        return first_sync(s, u.op, ops, u.inode);
    if (m == Model::EXT4) { // any fsync commits the journal
        for (const auto& [op, synced] : s.syncs) {
            if (op >= u.op && op < ops) return op;
        }
        return NEVER;
    }
    // A move between directories changes both, so it is durable only at the later of the two
    // syncs: source at op 7 and target at op 9 gives 9, and one without the other gives NEVER.
    if (u.kind == UnitKind::RENAME && u.dir_inode != u.dir_inode2) {
        const size_t a = first_sync(s, u.op, ops, u.dir_inode);
        const size_t b = first_sync(s, u.op, ops, u.dir_inode2);
        return a == NEVER || b == NEVER ? NEVER : std::max(a, b);
    }
    return first_sync(s, u.op, ops, u.dir_inode);
}

// Rebuilds the tree from the initial image by replaying just the kept units in trace order. Data
// is stored by inode, apart from names, so a file whose data persisted but whose link was lost
// does not appear in the result.
Image apply(const Session& s, const std::vector<bool>& kept, size_t ops) {
    std::map<std::string, int> entries{{"", ROOT}};
    std::map<int, bool> dirs{{ROOT, true}};
    std::map<int, std::vector<uint8_t>> content;
    for (const auto& [path, inode] : s.initial_inodes) {
        const Entry& e = s.initial.at(path);
        entries[path] = inode;
        dirs[inode] = e.dir;
        content[inode] = e.data;
    }
    for (size_t i = 0; i < s.units.size() && s.units[i].op < ops; i++) {
        if (!kept[i]) continue;
        const Unit& u = s.units[i];
        switch (u.kind) {
        case UnitKind::LINK:
            entries[u.path] = u.inode;
            dirs[u.inode] = u.dir;
            break;
        case UnitKind::UNLINK:
            entries.erase(u.path);
            break;
        case UnitKind::RENAME:
            entries.erase(u.path);
            entries[u.path2] = u.inode;
            break;
        case UnitKind::TRUNC:
            // With earlier blocks lost the content may be shorter than this offset, and the resize
            // then fills up with zeros.
            content[u.inode].resize(u.offset);
            break;
        case UnitKind::BLOCK: {
            auto& c = content[u.inode];
            // If an earlier block was lost, the gap before this one reads as zeros, as in a file
            // with a hole.
            if (c.size() < u.offset + u.data.size()) c.resize(u.offset + u.data.size());
            std::memcpy(c.data() + u.offset, u.data.data(), u.data.size());
            break;
        }
        }
    }
    // An entry whose directory's own entry was lost is lost with it.
    Image image;
    for (const auto& [path, inode] : entries) {
        if (path.empty()) continue;
        bool reachable = true;
        // Walks up through every ancestor to the root, because losing a directory several levels
        // up hides the entry just the same.
        for (std::string p = parent_path(path); !p.empty() && reachable; p = parent_path(p))
            reachable = entries.count(p) != 0 && dirs[entries.at(p)];
        if (!reachable) continue;
        Entry e;
        e.dir = dirs[inode];
        if (!e.dir) e.data = content[inode];
        image[path] = std::move(e);
    }
    return image;
}

// One axis of the space of crash states: a choice among `size` values.
struct Axis {
    // Two for KEEP, lost or kept. For COMMIT and PREFIX it is the number of units plus one, as
    // choice k keeps the first k units and 0 keeps none.
    uint64_t size;
    std::vector<size_t> units; // WEAK: one unit kept or not; EXT4: see ext4_kept
    enum Role { KEEP, COMMIT, PREFIX } role;
};

// `durable`: the units durable before `ops` whatever the choice, which every state keeps.
std::vector<bool> kept_units(const Session& s, Model m, size_t ops,
                             const std::vector<bool>& durable, const std::vector<Axis>& axes,
                             const std::vector<uint64_t>& choice) {
    std::vector<bool> kept = durable;
    if (m == Model::WEAK) {
        // Each pending unit is free of the others, so a later change can persist while an earlier
        // one is lost, and n pending units give 2^n choices.
        for (size_t a = 0; a < axes.size(); a++)
            kept[axes[a].units[0]] = choice[a] == 1;
        return kept;
    }
    // EXT4: the commit axis picks how many pending metadata units persist; data appended after
    // the last persisted one cannot have been committed.
    for (size_t a = 0; a < axes.size(); a++) {
        // The commit choice has to be applied before the other axes, because commit_op below
        // depends on which metadata it kept.
        if (axes[a].role != Axis::COMMIT) continue;
        for (size_t k = 0; k < choice[a]; k++)
            kept[axes[a].units[k]] = true;
    }
    // Durable metadata counts here too, since kept began as a copy of durable.
    size_t commit_op = 0;
    for (size_t i = 0; i < s.units.size() && s.units[i].op < ops; i++) {
        if (kept[i] && is_metadata(s.units[i])) commit_op = std::max(commit_op, s.units[i].op);
    }
    for (size_t a = 0; a < axes.size(); a++) {
        const Axis& axis = axes[a];
        if (axis.role == Axis::KEEP) kept[axis.units[0]] = choice[a] == 1;
        if (axis.role != Axis::PREFIX) continue;
        for (size_t k = 0; k < choice[a]; k++) {
            // With pending metadata at ops 2 and 6 and appended blocks at ops 3 and 7, a commit
            // choice of 1 lets neither block in, and a choice of 2 admits the block at 3 but not
            // the one at 7. Several choices can therefore end in the same state, which
            // crash_states filters out.
            if (s.units[axis.units[k]].op > commit_op) break;
            kept[axis.units[k]] = true;
        }
    }
    // auto_da_alloc: a persisted rename over a file brings the renamed file's data with it.
    for (size_t i = 0; i < s.units.size() && s.units[i].op < ops; i++) {
        // Runs last because it overrides the choices made above: blocks written to the inode
        // before the rename are kept even where their axis said lost. Blocks written after it stay
        // as chosen.
        const Unit& r = s.units[i];
        if (!kept[i] || r.kind != UnitKind::RENAME || !r.replaces) continue;
        for (size_t j = 0; j < i; j++) {
            if (s.units[j].kind == UnitKind::BLOCK && s.units[j].inode == r.inode) kept[j] = true;
        }
    }
    return kept;
}

} // namespace

uint64_t image_hash(const Image& image) {
    // Images iterate in path order, so equal trees give equal hashes. std::hash is only required
    // to be stable within one run of a program, so these values should not be stored or compared
    // between runs.
    uint64_t h = 0x9E3779B97F4A7C15ull;
    const auto mix = [&](std::string_view bytes) {
        h = (h ^ std::hash<std::string_view>{}(bytes)) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
    };
    for (const auto& [path, e] : image) {
        mix(path);
        // Tells an empty directory from an empty file of the same name, which would otherwise hash
        // alike.
        mix(e.dir ? "/" : "");
        mix({reinterpret_cast<const char*>(e.data.data()), e.data.size()});
    }
    return h;
}

size_t crash_states(const Session& s, Model m, size_t ops, uint64_t exhaustive, int samples,
                    std::mt19937_64& rng, bool* all,
                    const std::function<void(const Image&, uint64_t hash)>& visit) {
    std::vector<Axis> axes;
    std::vector<bool> durable(s.units.size(), false);
    std::vector<size_t> pending;
    for (size_t i = 0; i < s.units.size() && s.units[i].op < ops; i++) {
        // Units are in trace order, so the loop can stop at the first one at or past the crash
        // point. Everything not durable by then goes to pending and is left to choice.
        durable[i] = durable_at(s, m, s.units[i], ops) != NEVER;
        if (!durable[i]) pending.push_back(i);
    }
    if (m == Model::WEAK) {
        for (size_t i : pending)
            axes.push_back({2, {i}, Axis::KEEP});
    } else {
        // Starts at 1 for the choice of keeping nothing; each unit added below brings one more
        // choice.
        Axis commit{1, {}, Axis::COMMIT};
        std::map<int, Axis> appended;
        for (size_t i : pending) {
            const Unit& u = s.units[i];
            if (is_metadata(u)) {
                commit.units.push_back(i);
                commit.size++;
            } else if (u.append) {
                // One axis per file: its appended blocks persist as a prefix in write order, while
                // different files advance independently.
                Axis& a = appended.try_emplace(u.inode, Axis{1, {}, Axis::PREFIX}).first->second;
                a.units.push_back(i);
                a.size++;
            } else {
                // An overwrite in place changes no size and does not wait for the commit, so each
                // such block is kept or lost by itself.
                axes.push_back({2, {i}, Axis::KEEP});
            }
        }
        if (commit.size > 1) axes.push_back(commit);
        for (auto& [inode, a] : appended)
            axes.push_back(a);
    }

    uint64_t total = 1;
    for (const Axis& a : axes) {
        // Stops multiplying once past the limit, as the exact count no longer matters. With a
        // limit of 100 and axes of size 2, it goes up to 64, then 128, and stays there.
        total = total > exhaustive ? total : total * a.size;
    }
    std::vector<std::vector<uint64_t>> choices;
    *all = total <= exhaustive;
    if (*all) {
        std::vector<uint64_t> c(axes.size(), 0);
        for (uint64_t n = 0; n < total; n++) {
            // Reads n as a number with one digit per axis, so each combination comes up once. With
            // axes of size 2 and 3, n = 5 gives 5 % 2 = 1 and then 2 % 3 = 2. With no axes, total
            // is 1 and the single empty choice yields the fully durable state.
            uint64_t v = n;
            for (size_t a = 0; a < axes.size(); a++) {
                c[a] = v % axes[a].size;
                v /= axes[a].size;
            }
            choices.push_back(c);
        }
    } else {
        // Both extremes are tried whatever the random draws give: nothing pending persisted, and
        // every axis at its highest choice.
        std::vector<uint64_t> none(axes.size(), 0), every(axes.size());
        for (size_t a = 0; a < axes.size(); a++)
            every[a] = axes[a].size - 1;
        choices.push_back(none);
        choices.push_back(every);
        for (int k = 0; k < samples; k++) {
            std::vector<uint64_t> c(axes.size());
            // The generator is used only when sampling, so an exhaustive point does not advance
            // it.
            for (size_t a = 0; a < axes.size(); a++)
                c[a] = std::uniform_int_distribution<uint64_t>(0, axes[a].size - 1)(rng);
            choices.push_back(std::move(c));
        }
    }
    std::set<uint64_t> seen;
    for (const auto& c : choices) {
        const Image image = apply(s, kept_units(s, m, ops, durable, axes, c), ops);
        const uint64_t h = image_hash(image);
        // Different choices often build the same tree, and the callback runs only for the first.
        // The return value counts distinct images, not choices tried.
        if (seen.insert(h).second) visit(image, h);
    }
    return seen.size();
}

// ---- Expectations -----------------------------------------------------------------------------

std::vector<Finding> check_chunk_files(const Session& s, size_t ops, const Image& image) {
    std::vector<Finding> findings;
    // Paths come from the image and from claims made before the crash; without the latter, a
    // claimed file that vanished would never be looked at. Claims are in trace order, so checking
    // the first is enough.
    std::set<std::string> paths;
    for (const auto& [path, e] : image) {
        if (!e.dir && chunk_pos_of(path)) paths.insert(path);
    }
    for (const auto& [path, claims] : s.claims) {
        if (!claims.empty() && claims.front().first < ops) paths.insert(path);
    }
    for (const std::string& path : paths) {
        int claimed = -1, current = -1;
        const auto cit = s.claims.find(path);
        if (cit != s.claims.end()) {
            for (const auto& [op, version] : cit->second) {
                if (op < ops) claimed = std::max(claimed, version);
            }
        }
        const auto vit = s.versions.find(path);
        static const std::vector<std::pair<size_t, std::vector<uint8_t>>> no_versions;
        const auto& versions = vit == s.versions.end() ? no_versions : vit->second;
        // Versions are in op order, so this ends on the newest one that existed at the crash.
        // Later ones must not count, as the image cannot contain them.
        for (size_t v = 0; v < versions.size() && versions[v].first < ops; v++)
            current = static_cast<int>(v);

        const auto it = image.find(path);
        // A path absent from the image can only have come from a claim, so claimed is at least 0
        // here.
        if (it == image.end()) {
            findings.push_back({Fault::MISSING, path,
                                "version " + std::to_string(claimed + 1) +
                                    " was reported durable, the file is gone"});
            continue;
        }
        int held = -1;
        // Searches from the newest down so that repeated content gets the benefit of its latest
        // version. With versions A, B, A and a claim on the third, a file holding A is found as
        // index 2 and not reported as stale.
        for (int v = current; v >= 0 && held < 0; v--) {
            if (versions[size_t(v)].second == it->second.data) held = v;
        }
        const auto found = s.initial.find(path);
        // Content from before the session is acceptable as long as no version was claimed durable
        // by then.
        if (held < 0 && found != s.initial.end() && found->second.data == it->second.data) {
            if (claimed >= 0)
                findings.push_back({Fault::STALE, path,
                                    "holds the file from before the session, version " +
                                        std::to_string(claimed + 1) + " was reported durable"});
            continue;
        }
        // Reported with or without a claim: a crash may lose an update, but may not leave a chunk
        // file with a mixture.
        if (held < 0) {
            findings.push_back({Fault::TORN, path,
                                std::to_string(it->second.data.size()) +
                                    " bytes that are no version the game wrote"});
        } else if (held < claimed) {
            // Holding a version newer than the claimed one is fine, since a write may persist
            // before it is reported.
            findings.push_back({Fault::STALE, path,
                                "holds version " + std::to_string(held + 1) + ", version " +
                                    std::to_string(claimed + 1) + " was reported durable"});
        }
    }
    return findings;
}

std::vector<Finding> check_kept_entries(const Session& s, const Image& image) {
    std::vector<Finding> findings;
    for (const auto& found : s.initial) {
        const std::string& path = found.first;
        const Entry& was = found.second; // a plain reference: lambdas may not capture a binding
        // For a chunk file the part from the last dot on is dropped, because its kept-aside names
        // are built on the name without extension.
        const std::string stem = chunk_pos_of(path) ? path.substr(0, path.rfind('.')) : path;
        // Directories match on kind alone; what they hold is checked through the entries' own
        // paths.
        const auto same = [&](const Entry& e) {
            return e.dir == was.dir && (e.dir || e.data == was.data);
        };
        const auto own = image.find(path);
        bool kept = own != image.end() && same(own->second);
        // All names with this prefix are adjacent in the sorted map, so the scan begins at the
        // first and ends at the first name without it, or as soon as a match is found.
        for (auto it = image.lower_bound(stem + ".damaged-");
             !kept && it != image.end() && it->first.starts_with(stem + ".damaged-"); ++it)
            kept = is_kept_aside_name(it->first) && same(it->second);
        if (!kept)
            findings.push_back({Fault::LOST, path,
                                "the entry the session found is under neither its name nor a "
                                "kept-aside one"});
    }
    return findings;
}

} // namespace crash
