#include "support/fault/fault_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "qev/platform/internal/fault_point.hpp"
#include "qev/platform/internal/path.hpp"
#include "qev/platform/internal/sqlite_layer.hpp"

namespace qev::platform::fault {

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "qev-fault";
constexpr std::size_t kSector = 512;

#ifdef _WIN32
constexpr const char* kWrappedLayer = "win32-longpath";
constexpr bool kNamesNeedDirectorySync = false;
#else
constexpr const char* kWrappedLayer = nullptr;  // the default layer
constexpr bool kNamesNeedDirectorySync = true;
#endif

// ---------------------------------------------------------------------------
// Power-cut recorder.

struct Change {
  bool truncation = false;
  sqlite3_int64 offset = 0;  // the new size for a truncation
  std::string bytes;
};

struct RecordedFile {
  std::string durable;           // the content as of its last sync
  std::vector<Change> unsynced;  // changes since, in order
  bool name_durable = false;
  bool removed = false;  // deleted, the deletion not yet durable
};

void apply_change(std::string& content, const Change& change) {
  const auto offset = static_cast<std::size_t>(change.offset);
  if (change.truncation) {
    content.resize(offset);
    return;
  }
  if (content.size() < offset + change.bytes.size()) content.resize(offset + change.bytes.size());
  std::memcpy(content.data() + offset, change.bytes.data(), change.bytes.size());
}

// The recorded names are paths relative to the recorded directory, in the
// generic form ("agent/spool.db"); "" is the recorded directory itself.
using Name = std::string;

Name parent_of(const Name& name) {
  const auto slash = name.rfind('/');
  return slash == Name::npos ? Name() : name.substr(0, slash);
}

struct Recorder {
  std::mutex mutex;
  bool on = false;
  fs::path dir;  // canonical
  std::map<Name, RecordedFile> files;
  // Directories made below `dir` since recording began, and whether each
  // one's name is durable in its parent; those there before are.
  std::map<Name, bool> made_directories;
  std::vector<PowerCutImage> images;
  std::size_t sync_points = 0;

  // The name within the recorded directory of the entry at `path`, when it
  // is below it. Caller holds the mutex.
  std::optional<Name> recorded_name(const fs::path& path) const {
    if (!on) return std::nullopt;
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) return std::nullopt;
    const fs::path relative = (parent / path.filename()).lexically_relative(dir);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    if (relative == ".") return Name();
    auto name = path_to_utf8(relative);
    if (!name) return std::nullopt;
    std::replace(name->begin(), name->end(), '\\', '/');
    return *name;
  }

  // Whether the directory `name` and each above it is durable in its parent.
  bool directory_durable(Name name) const {
    for (; !name.empty(); name = parent_of(name)) {
      auto it = made_directories.find(name);
      if (it != made_directories.end() && !it->second) return false;
    }
    return true;
  }

  // The entries of the directory `parent` are now durable under their names.
  void names_synced(const Name& parent) {
    for (auto it = files.begin(); it != files.end();) {
      if (parent_of(it->first) != parent) {
        ++it;
      } else if (it->second.removed) {
        it = files.erase(it);
      } else {
        it->second.name_durable = true;
        ++it;
      }
    }
    for (auto& [name, durable] : made_directories) {
      if (parent_of(name) == parent) durable = true;
    }
  }

  // At a sync point (`at_sync_point`), the image with every unsynced change
  // dropped, and the torn one when it differs. Just before a sync, only the
  // torn image, as the clean one is the last sync point's.
  void take_images(bool at_sync_point) {
    if (at_sync_point) ++sync_points;
    PowerCutImage clean;
    PowerCutImage torn;
    clean.sync_point = torn.sync_point = sync_points;
    torn.torn = true;
    bool any_torn = false;
    for (const auto& [name, file] : files) {
      if (!file.name_durable || !directory_durable(parent_of(name))) continue;
      clean.files.push_back({name, file.durable});
      std::string content = file.durable;
      if (!file.unsynced.empty() && !file.unsynced.back().truncation) {
        const Change& last = file.unsynced.back();
        const std::size_t kept = last.bytes.size() / 2 / kSector * kSector;
        if (kept > 0) {
          apply_change(content, Change{false, last.offset, last.bytes.substr(0, kept)});
          any_torn = true;
        }
      }
      torn.files.push_back({name, std::move(content)});
    }
    if (at_sync_point) images.push_back(std::move(clean));
    if (any_torn) images.push_back(std::move(torn));
  }
};

Recorder& recorder() {
  static Recorder* r = new Recorder;  // never destroyed: SQLite may call late
  return *r;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------
// The layer.

struct FaultFile {
  sqlite_layer::LayerFile head;
  fs::path path;  // empty for a temporary file without a name
  bool syncs_directory_once = false;
};

sqlite3_vfs g_vfs{};
std::atomic<int> g_skip_real_syncs{0};
std::atomic<std::uint64_t> g_sqlite_directory_syncs{0};
std::atomic<int> g_refuse_shared_memory{0};

using sqlite_layer::wrapped;

FaultFile* as_fault(sqlite3_file* file) {
  return reinterpret_cast<FaultFile*>(file);
}

// SQLite's code for a failure of `call`; `full` when it ran out of space.
int sqlite_code(const std::error_code& ec, int io_code, bool space_matters) {
  if (space_matters && ec == std::errc::no_space_on_device) return SQLITE_FULL;
  return io_code;
}

std::error_code ask(FileCall call, const FaultFile* f) {
  return fault_point(call, f->path);
}

// The file calls: each asks the fault seam first and keeps the power-cut
// record; the rest pass straight on.
struct FaultMethods : sqlite_layer::PassThrough {
  static int close(sqlite3_file* file) {
    FaultFile* f = as_fault(file);
    const int rc = PassThrough::close(file);
    f->path.~path();
    return rc;
  }

  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::read, f)) return SQLITE_IOERR_READ;
    return PassThrough::read(file, buffer, amount, offset);
  }

  static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::write, f)) return sqlite_code(ec, SQLITE_IOERR_WRITE, true);
    const int rc = PassThrough::write(file, buffer, amount, offset);
    if (rc == SQLITE_OK) {
      Recorder& r = recorder();
      std::lock_guard lock(r.mutex);
      if (auto name = r.recorded_name(f->path)) {
        r.files[*name].unsynced.push_back(Change{
            false, offset,
            std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(amount))});
      }
    }
    return rc;
  }

  static int truncate(sqlite3_file* file, sqlite3_int64 size) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::truncate, f)) return sqlite_code(ec, SQLITE_IOERR_TRUNCATE, true);
    const int rc = PassThrough::truncate(file, size);
    if (rc == SQLITE_OK) {
      Recorder& r = recorder();
      std::lock_guard lock(r.mutex);
      if (auto name = r.recorded_name(f->path)) {
        r.files[*name].unsynced.push_back(Change{true, size, {}});
      }
    }
    return rc;
  }

  static int sync(sqlite3_file* file, int flags) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::sync, f)) return SQLITE_IOERR_FSYNC;
    {
      Recorder& r = recorder();
      std::lock_guard lock(r.mutex);
      if (auto name = r.recorded_name(f->path)) {
        if (!r.files[*name].unsynced.empty()) r.take_images(false);
      }
    }
    const int rc = g_skip_real_syncs.load() > 0 ? SQLITE_OK : PassThrough::sync(file, flags);
    if (rc == SQLITE_OK && f->syncs_directory_once) ++g_sqlite_directory_syncs;
    if (rc == SQLITE_OK) {
      Recorder& r = recorder();
      std::lock_guard lock(r.mutex);
      if (auto name = r.recorded_name(f->path)) {
        RecordedFile& rec = r.files[*name];
        for (const Change& change : rec.unsynced) apply_change(rec.durable, change);
        rec.unsynced.clear();
        // SQLite's POSIX layer syncs the directory at the first sync of a log
        // or journal it opened with the create flag; this layer passes the
        // flag on as SQLite gave it.
        if (f->syncs_directory_once) r.names_synced(parent_of(*name));
        r.take_images(true);
      }
    }
    f->syncs_directory_once = false;
    return rc;
  }

  static int file_size(sqlite3_file* file, sqlite3_int64* size) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::read, f)) return SQLITE_IOERR_FSTAT;
    return PassThrough::file_size(file, size);
  }

  static int lock(sqlite3_file* file, int level) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::lock, f)) return SQLITE_IOERR_LOCK;
    return PassThrough::lock(file, level);
  }

  static int unlock(sqlite3_file* file, int level) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::lock, f)) return SQLITE_IOERR_UNLOCK;
    return PassThrough::unlock(file, level);
  }

  static int check_reserved_lock(sqlite3_file* file, int* out) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::lock, f)) return SQLITE_IOERR_CHECKRESERVEDLOCK;
    return PassThrough::check_reserved_lock(file, out);
  }

  static int file_control(sqlite3_file* file, int op, void* arg) {
    // The pointer SQLite asks for is the top object; every other control goes
    // to the wrapped file.
    if (op == SQLITE_FCNTL_VFSNAME) {
      const int rc = PassThrough::file_control(file, op, arg);
      if (rc == SQLITE_OK) {
        auto* name = static_cast<char**>(arg);
        *name = sqlite3_mprintf("%s/%z", kName, *name);
      }
      return rc;
    }
    return PassThrough::file_control(file, op, arg);
  }

  static int shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
    FaultFile* f = as_fault(file);
    if (auto ec = ask(FileCall::shared_memory, f)) {
      return ec == std::errc::no_space_on_device ? SQLITE_IOERR_SHMSIZE : SQLITE_IOERR_SHMMAP;
    }
    return PassThrough::shm_map(file, page, page_size, extend, out);
  }

  static int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    FaultFile* f = as_fault(file);
    // Releasing a lock cannot fail in SQLite's own layers; only taking one is
    // failed here.
    if ((flags & SQLITE_SHM_LOCK) != 0) {
      if (auto ec = ask(FileCall::shared_memory, f)) return SQLITE_IOERR_SHMLOCK;
    }
    return PassThrough::shm_lock(file, offset, n, flags);
  }
};

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* real = wrapped(vfs);
  FaultFile* f = sqlite_layer::start_open<FaultFile>(file);
  if (name != nullptr) {
    if (auto path = path_from_utf8(name)) f->path = *path;
  }
  if (auto ec = fault_point(FileCall::open, f->path)) {
    f->path.~path();
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  bool existed = false;
  if (!f->path.empty()) {
    std::error_code ec;
    existed = fs::exists(f->path, ec);
  }
  const int rc = sqlite_layer::finish_open<FaultMethods>(
      file, real->xOpen(real, name, f->head.real, flags, out_flags),
      g_refuse_shared_memory.load() > 0 ? 1 : 3);
  if (rc != SQLITE_OK) {
    f->path.~path();
    return rc;
  }
  constexpr int kDirectorySyncedTypes =
      SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL;
  f->syncs_directory_once = kNamesNeedDirectorySync && (flags & SQLITE_OPEN_CREATE) != 0 &&
                            (flags & kDirectorySyncedTypes) != 0;

  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  if (auto recorded = r.recorded_name(f->path)) {
    auto [it, inserted] = r.files.try_emplace(*recorded);
    if (inserted || it->second.removed) {
      RecordedFile fresh;
      if (existed && inserted) {
        // There before recording began, or made by something this layer did
        // not see: taken as durable.
        fresh.durable = read_whole(f->path);
        fresh.name_durable = true;
      } else if (!kNamesNeedDirectorySync) {
        fresh.name_durable = true;
      }
      it->second = std::move(fresh);
    }
  }
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* real = wrapped(vfs);
  fs::path path;
  if (auto p = path_from_utf8(name)) path = *p;
  if (auto ec = fault_point(FileCall::remove, path)) return SQLITE_IOERR_DELETE;
  const int rc = real->xDelete(real, name, sync_dir);
  if (rc == SQLITE_OK) {
    Recorder& r = recorder();
    std::lock_guard lock(r.mutex);
    if (auto recorded = r.recorded_name(path)) {
      if (auto it = r.files.find(*recorded); it != r.files.end()) {
        if (sync_dir != 0 || !kNamesNeedDirectorySync || !it->second.name_durable) {
          r.files.erase(it);
        } else {
          it->second.removed = true;
        }
      }
    }
  }
  return rc;
}

bool register_layer() {
  sqlite3_vfs* real = sqlite3_vfs_find(kWrappedLayer);
  if (real == nullptr) return false;
  // Versions past 2 add only the system-call overrides, which would bypass
  // this layer; they are not offered.
  sqlite_layer::fill(g_vfs, real, kName, sqlite_layer::file_object_size<FaultFile>(real), 2);
  g_vfs.xOpen = &v_open;
  g_vfs.xDelete = &v_delete;
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
}

}  // namespace

const char* sqlite_layer_name() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = register_layer(); });
  return registered ? kName : kWrappedLayer;
}

void record_power_cuts(const fs::path& dir) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  r.on = true;
  std::error_code ec;
  r.dir = fs::weakly_canonical(dir, ec);
  if (ec) r.dir = dir;
  r.files.clear();
  r.made_directories.clear();
  r.images.clear();
  r.sync_points = 0;
}

void directory_synced(const fs::path& dir) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  auto name = r.recorded_name(dir);
  if (!name) {
    std::error_code ec;
    if (!r.on || !fs::equivalent(dir, r.dir, ec) || ec) return;
    name = Name();
  }
  r.names_synced(*name);
  r.take_images(true);
}

void directory_created(const fs::path& dir) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  auto name = r.recorded_name(dir);
  if (!name || name->empty()) return;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) return;  // there already: durable or not, as it was
  r.made_directories.try_emplace(*name, !kNamesNeedDirectorySync);
}

std::vector<PowerCutImage> take_power_cut_images() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  return std::exchange(r.images, {});
}

void stop_recording_power_cuts() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mutex);
  r.on = false;
  r.dir.clear();
  r.files.clear();
  r.made_directories.clear();
  r.images.clear();
  r.sync_points = 0;
}

std::uint64_t sqlite_directory_syncs() {
  return g_sqlite_directory_syncs.load();
}

WithoutSharedMemory::WithoutSharedMemory() {
  ++g_refuse_shared_memory;
}

WithoutSharedMemory::~WithoutSharedMemory() {
  --g_refuse_shared_memory;
}

SkipRealSyncs::SkipRealSyncs() {
  ++g_skip_real_syncs;
}

SkipRealSyncs::~SkipRealSyncs() {
  --g_skip_real_syncs;
}

void materialize(const PowerCutImage& image, const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  for (const auto& file : image.files) {
    auto name = path_from_utf8(file.name);
    if (!name) continue;
    fs::create_directories((dir / *name).parent_path(), ec);
    std::ofstream out(dir / *name, std::ios::binary | std::ios::trunc);
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
  }
}

}  // namespace qev::platform::fault
