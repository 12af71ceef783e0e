// The outputs of unfinished jobs, compared on the file and directory they
// lead to rather than on the path's spelling.
#include "output_claims.h"
#include "worker.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlo {

namespace {

constexpr std::size_t NAME_WORDS = (NAME_MAX + 1 + 7) / 8;

// What an output path leads to. A file that exists is compared by its
// device and inode; a name still to be made by its directory's and its own.
struct output_key {
    uint64_t exists = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t name[NAME_WORDS] = {};
};

// Per slot, in atomic words: a start may read another slot's key while that
// slot is released and taken again, and then reads a torn key, never an
// undefined one.
struct claim {
    std::atomic<int32_t> published;
    std::atomic<uint64_t> exists;
    std::atomic<uint64_t> dev;
    std::atomic<uint64_t> ino;
    std::atomic<uint64_t> name[NAME_WORDS];
};

claim g_claims[MAX_SESSIONS];

// The key of `place`; false for an output that is not claimed.
bool key_of(const output_place& place, output_key* key) {
    struct stat st;
    if (place.held_fd >= 0 && fstat(place.held_fd, &st) == 0) {
        key->exists = 1;
        key->dev = st.st_dev;
        key->ino = st.st_ino;
        return true;
    }
    if (place.dir_fd < 0) {
        return false;
    }
    if (fstatat(place.dir_fd, place.name, &st, 0) == 0) {
        key->exists = 1;
        key->dev = st.st_dev;
        key->ino = st.st_ino;
        return S_ISREG(st.st_mode);
    }
    if (errno != ENOENT || fstat(place.dir_fd, &st) != 0) {
        return false;
    }
    key->dev = st.st_dev;
    key->ino = st.st_ino;
    char name[sizeof key->name] = {};
    std::snprintf(name, sizeof name, "%s", place.name);
    std::memcpy(key->name, name, sizeof name);
    return true;
}

void publish(claim& c, const output_key& key) {
    c.exists.store(key.exists, std::memory_order_relaxed);
    c.dev.store(key.dev, std::memory_order_relaxed);
    c.ino.store(key.ino, std::memory_order_relaxed);
    for (std::size_t i = 0; i < NAME_WORDS; ++i) {
        c.name[i].store(key.name[i], std::memory_order_relaxed);
    }
    c.published.store(1, std::memory_order_seq_cst);
}

bool same_key(const claim& c, const output_key& key) {
    if (c.exists.load(std::memory_order_relaxed) != key.exists ||
        c.dev.load(std::memory_order_relaxed) != key.dev ||
        c.ino.load(std::memory_order_relaxed) != key.ino) {
        return false;
    }
    for (std::size_t i = 0; i < NAME_WORDS; ++i) {
        if (c.name[i].load(std::memory_order_relaxed) != key.name[i]) {
            return false;
        }
    }
    return true;
}

// Whether slot `other` holds a job that may still write its output.
bool writing(int32_t other) {
    const session& s = g_sessions[other];
    return s.in_use.load() != SLOT_FREE && s.state.load() < STATE_DONE;
}

} // namespace

bool output_taken(int32_t id, const output_place& place) {
    output_key key;
    if (!key_of(place, &key)) {
        return false;
    }
    publish(g_claims[id], key);
    for (int32_t other = 0; other < MAX_SESSIONS; ++other) {
        if (other != id && g_claims[other].published.load(std::memory_order_seq_cst) &&
            writing(other) && same_key(g_claims[other], key)) {
            release_output(id);
            return true;
        }
    }
    return false;
}

void release_output(int32_t id) {
    g_claims[id].published.store(0);
}

void release_all_outputs() {
    for (int32_t id = 0; id < MAX_SESSIONS; ++id) {
        release_output(id);
    }
}

} // namespace vorlo
