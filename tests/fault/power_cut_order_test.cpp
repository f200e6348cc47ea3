// Power cuts against the platform layer's own writes. The file-system calls
// of an operation are recorded through the fault seam's observer and
// replayed into a model of what a disk keeps when the power goes: a file's
// data only as of its last sync, a directory's entries only as of its last
// flush (or, since many file systems write them out early, as they are now).
// A directory flush counts only when the directory was opened for it
// (FileCall::open_directory, then FileCall::sync_directory): the layer
// records no flush it did not make. On Windows, as docs/guarantees.md says
// of it, a file this operation created is kept only once it was flushed
// itself as well as its directory.
// At a cut before every call, and after the last one, the state a reader
// could find must be an old complete one or the new complete one, and once
// the operation has returned it must be the new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault/fault_test_support.hpp"
#include "qev/common/types.hpp"
#include "qev/common/wrapper_state.hpp"
#include "qev/common/zibery.hpp"
#include "qev/live/start.hpp"
#include "qev/zib/hook_idle.hpp"
#include "support/fault/fault.hpp"

namespace {

namespace fs = std::filesystem;
namespace fault = qev::platform::fault;
using qev::platform::FileCall;

#ifdef _WIN32
constexpr bool kNewFilesNeedTheirOwnFlush = true;
#else
constexpr bool kNewFilesNeedTheirOwnFlush = false;
#endif

using RecordedCall = fault::ObservedCall;

// What a reader of a name could find after a cut.
enum class Found { absent, old_content, new_content, empty, torn };

const char* found_name(Found found) {
  switch (found) {
    case Found::absent:
      return "absent";
    case Found::old_content:
      return "old";
    case Found::new_content:
      return "new";
    case Found::empty:
      return "empty";
    case Found::torn:
      return "torn";
  }
  return "?";
}

// The disk model. Files that exist before the operation are durable with
// their old content. A file created by the operation starts empty; what is
// written to it is the new content. A write or truncation since a file's
// last sync may be lost in part: the file then counts as torn. Reads,
// writes, syncs and truncations name the path their handle was opened as. A
// rename moves the most recently created file (the staged copy) to its
// target.
class DiskModel {
 public:
  explicit DiskModel(const std::vector<fs::path>& existing) {
    for (const auto& path : existing) {
      const int inode = new_inode(/*old=*/true);
      live_[path.lexically_normal()] = inode;
      durable_[path.lexically_normal()] = inode;
    }
  }

  void apply(const RecordedCall& c) {
    switch (c.call) {
      case FileCall::open:
        if (!live_.contains(c.path)) {
          live_[c.path] = new_inode(/*old=*/false);
          inodes_.back().unflushed = flush_rule_ == FlushRule::new_files_too;
          last_created_ = c.path;
        }
        opened_[c.path] = live_.at(c.path);
        break;
      case FileCall::write:
        // Written after a cut, the file holds what is written.
        opened(c.path).written = true;
        opened(c.path).truncated = false;
        opened(c.path).dirty = true;
        break;
      case FileCall::truncate:
        opened(c.path).truncated = true;
        opened(c.path).dirty = true;
        break;
      case FileCall::sync:
        opened(c.path).dirty = false;
        opened(c.path).unflushed = false;
        break;
      case FileCall::rename:
        live_[c.path] = live_.at(last_created_);
        live_.erase(last_created_);
        break;
      case FileCall::remove:
        live_.erase(c.path);
        break;
      case FileCall::open_directory:
        opened_directories_.insert(c.path);
        break;
      case FileCall::sync_directory:
        if (opened_directories_.erase(c.path) != 0) sync_directory(c.path);
        break;
      default:
        break;
    }
  }

  // What a reader of `path` could find after a cut now.
  std::set<Found> could_find(const fs::path& path) const {
    const fs::path name = path.lexically_normal();
    return {found_in(durable_, name, /*after_cut=*/true), found_in(live_, name, false)};
  }

  // Whether a file created by the operation must be flushed itself before
  // a cut keeps it (Windows), or its directory's flush is enough (POSIX).
  enum class FlushRule { directory_only, new_files_too };
  void set_flush_rule(FlushRule rule) { flush_rule_ = rule; }

 private:
  struct Inode {
    bool old = false;
    bool written = false;
    bool truncated = false;
    bool dirty = false;
    bool unflushed = false;  // created, and not flushed since (FlushRule)
  };

  // The file a handle opened as `path` refers to, wherever it has moved since.
  Inode& opened(const fs::path& path) {
    return inodes_.at(static_cast<std::size_t>(opened_.at(path)));
  }

  int new_inode(bool old) {
    inodes_.push_back({old, false, false, false, false});
    return static_cast<int>(inodes_.size()) - 1;
  }

  void sync_directory(const fs::path& dir) {
    std::erase_if(durable_, [&](const auto& entry) { return entry.first.parent_path() == dir; });
    for (const auto& [name, inode] : live_) {
      if (name.parent_path() == dir) durable_[name] = inode;
    }
  }

  Found found_in(const std::map<fs::path, int>& names, const fs::path& name, bool after_cut) const {
    const auto it = names.find(name);
    if (it == names.end()) return Found::absent;
    const Inode& inode = inodes_.at(static_cast<std::size_t>(it->second));
    if (after_cut && inode.unflushed) return Found::absent;
    if (inode.dirty) return Found::torn;
    if (inode.truncated) return Found::empty;
    if (inode.old) return Found::old_content;
    return inode.written ? Found::new_content : Found::empty;
  }

  std::vector<Inode> inodes_;
  std::map<fs::path, int> live_;
  std::map<fs::path, int> durable_;
  std::map<fs::path, int> opened_;  // the path a handle was opened as
  std::set<fs::path> opened_directories_;
  fs::path last_created_;
  FlushRule flush_rule_ =
      kNewFilesNeedTheirOwnFlush ? FlushRule::new_files_too : FlushRule::directory_only;
};

std::string describe(const std::set<Found>& found) {
  std::string text;
  for (Found f : found) text += std::string(text.empty() ? "" : " or ") + found_name(f);
  return text;
}

// One operation under the model: files that exist before it, the operation,
// and what must hold at every cut (`done` once it has returned).
struct PowerCutRow {
  const char* name;
  std::function<void(const fs::path& s)> setup;
  std::function<std::vector<fs::path>(const fs::path& s)> existing;
  std::function<void(const fs::path& s)> run;
  std::function<void(const fs::path& s, const DiskModel&, bool done)> check;
};

void PrintTo(const PowerCutRow& row, std::ostream* out) {
  *out << row.name;
}

const qev::common::wrapper_state::WrapperHandoffState kCutOldState{"old", 1, 1};
const qev::common::wrapper_state::WrapperHandoffState kCutNewState{"new", 2, 2};

fs::path cut_alpha(const fs::path& s) {
  return s / "home" / "zibery" / "alpha";
}

// A name that must hold `before` or the new content, and the new content
// once the operation has returned.
void expect_old_or_new(const DiskModel& model, const fs::path& path, Found before, bool done) {
  for (Found found : model.could_find(path)) {
    if (done) {
      EXPECT_EQ(found, Found::new_content)
          << path << " could be " << describe(model.could_find(path)) << " after success";
    } else {
      EXPECT_TRUE(found == before || found == Found::new_content)
          << path << " could be " << describe(model.could_find(path));
    }
  }
}

// The marker and sentinel: present (empty is their whole content) once the
// operation has returned.
void expect_present_when_done(const DiskModel& model, const fs::path& path, bool done) {
  if (!done) return;
  for (Found found : model.could_find(path)) {
    EXPECT_TRUE(found == Found::empty) << path << " could be " << describe(model.could_find(path))
                                       << " after the operation returned";
  }
}

std::vector<PowerCutRow> power_cut_rows() {
  std::vector<PowerCutRow> rows;
  const auto record_row = [&rows](const char* name, bool with_old) {
    rows.push_back({name,
                    [with_old](const fs::path& s) {
                      if (with_old) {
                        fault_test::put(s / "wrapper-state.json",
                                        qev::common::wrapper_state::to_json(kCutOldState));
                      }
                    },
                    [with_old](const fs::path& s) {
                      return with_old ? std::vector{s / "wrapper-state.json"}
                                      : std::vector<fs::path>{};
                    },
                    [](const fs::path& s) {
                      ASSERT_TRUE(qev::common::wrapper_state::write_atomic(s / "wrapper-state.json",
                                                                           kCutNewState));
                    },
                    [with_old](const fs::path& s, const DiskModel& model, bool done) {
                      expect_old_or_new(model, s / "wrapper-state.json",
                                        with_old ? Found::old_content : Found::absent, done);
                    }});
  };
  record_row("WriteAtomicNew", false);
  record_row("WriteAtomicOverOld", true);
  // A consumed state is gone for good once it was handed out: a cut after
  // the return must not bring it back for a second run to apply.
  rows.push_back({"LoadAndDelete",
                  [](const fs::path& s) {
                    fault_test::put(s / "wrapper-state.json",
                                    qev::common::wrapper_state::to_json(kCutOldState));
                  },
                  [](const fs::path& s) { return std::vector{s / "wrapper-state.json"}; },
                  [](const fs::path& s) {
                    EXPECT_EQ(qev::common::wrapper_state::load_and_delete(s / "wrapper-state.json"),
                              kCutOldState);
                  },
                  [](const fs::path& s, const DiskModel& model, bool done) {
                    for (Found found : model.could_find(s / "wrapper-state.json")) {
                      if (done) {
                        EXPECT_EQ(found, Found::absent)
                            << "the consumed state could come back after the call returned";
                      } else {
                        EXPECT_TRUE(found == Found::old_content || found == Found::absent)
                            << found_name(found);
                      }
                    }
                  }});

  const auto relocate_row = [&rows](const char* name, bool with_old) {
    rows.push_back(
        {name,
         [with_old](const fs::path& s) {
           fault_test::put(s / "src" / "agent.log", "log\n");
           if (with_old) fault_test::put(s / "dst" / "agent.log", "older log\n");
         },
         [with_old](const fs::path& s) {
           std::vector existing{s / "src" / "agent.log"};
           if (with_old) existing.push_back(s / "dst" / "agent.log");
           return existing;
         },
         [](const fs::path& s) {
           qev::live::start::relocate_log_file(s / "src" / "agent.log", s / "dst", "agent.log");
         },
         [with_old](const fs::path& s, const DiskModel& model, bool done) {
           // The log is whole at the source or complete at the destination,
           // whatever combination of the two a cut leaves.
           for (Found source : model.could_find(s / "src" / "agent.log")) {
             for (Found dest : model.could_find(s / "dst" / "agent.log")) {
               EXPECT_TRUE(source == Found::old_content || dest == Found::new_content)
                   << "source " << found_name(source) << ", destination " << found_name(dest);
             }
           }
           expect_old_or_new(model, s / "dst" / "agent.log",
                             with_old ? Found::old_content : Found::absent, done);
         }});
  };
  relocate_row("RelocateLog", false);
  relocate_row("RelocateLogOverOld", true);

  const auto marker_row = [&rows](const char* name, bool with_old) {
    rows.push_back({name,
                    [with_old](const fs::path& s) {
                      fs::create_directories(cut_alpha(s));
                      if (with_old) fault_test::put(cut_alpha(s) / ".has-messages", "stale");
                    },
                    [with_old](const fs::path& s) {
                      return with_old ? std::vector{cut_alpha(s) / ".has-messages"}
                                      : std::vector<fs::path>{};
                    },
                    [](const fs::path&) { qev::common::zibery::mark_has_messages("alpha"); },
                    [](const fs::path& s, const DiskModel& model, bool done) {
                      expect_present_when_done(model, cut_alpha(s) / ".has-messages", done);
                    }});
  };
  marker_row("Marker", false);
  marker_row("MarkerOverOld", true);
  rows.push_back({"IdleHookSentinel",
                  [](const fs::path& s) {
                    const qev::common::types::InfoJson info("alpha", "test", 1, "sess-uuid-1",
                                                            qev::common::types::PerchState::Live,
                                                            std::nullopt);
                    fault_test::put(cut_alpha(s) / "info.json", qev::common::types::to_json(info));
                    fault_test::put(s / "home" / "zibery" / "alpha-psyche" / "ready", "");
                  },
                  [](const fs::path& s) {
                    return std::vector{cut_alpha(s) / "info.json",
                                       s / "home" / "zibery" / "alpha-psyche" / "ready"};
                  },
                  [](const fs::path&) { qev::zib::hook_idle::run_idle_hook("alpha"); },
                  [](const fs::path& s, const DiskModel& model, bool done) {
                    expect_present_when_done(
                        model, s / "home" / "zibery" / "alpha-psyche" / ".more-done", done);
                  }});
  return rows;
}

// The model itself: a staged file renamed before its data is synced can be
// found torn under its final name, and one synced first cannot.
TEST(PowerCutModel, ARenameBeforeTheSyncCanExposeATornFile) {
  const fs::path dir = fs::path("d");
  const auto run = [&](const std::vector<RecordedCall>& calls) {
    DiskModel model({dir / "f"});
    std::set<Found> seen;
    for (const auto& c : calls) {
      model.apply(c);
      seen.merge(model.could_find(dir / "f"));
    }
    return seen;
  };
  const RecordedCall open{FileCall::open, dir / "f.tmp"};
  const RecordedCall write{FileCall::write, dir / "f.tmp"};
  const RecordedCall sync{FileCall::sync, dir / "f.tmp"};
  const RecordedCall rename{FileCall::rename, dir / "f"};
  const RecordedCall open_dir{FileCall::open_directory, dir};
  const RecordedCall sync_dir{FileCall::sync_directory, dir};
  EXPECT_TRUE(run({open, write, rename, sync, open_dir, sync_dir}).contains(Found::torn));
  EXPECT_EQ(run({open, write, sync, rename, open_dir, sync_dir}),
            (std::set{Found::old_content, Found::new_content}));
}

// A directory flush counts only when the directory was opened for it: a
// flush recorded without its open was none.
TEST(PowerCutModel, ADirectoryFlushCountsOnlyWithItsOpen) {
  const fs::path dir = fs::path("d");
  const RecordedCall create{FileCall::open, dir / "f"};
  const RecordedCall open_dir{FileCall::open_directory, dir};
  const RecordedCall flush_dir{FileCall::sync_directory, dir};
  const auto after = [&](const std::vector<RecordedCall>& calls) {
    DiskModel model({});
    model.set_flush_rule(DiskModel::FlushRule::directory_only);
    for (const auto& c : calls) model.apply(c);
    return model.could_find(dir / "f");
  };
  EXPECT_EQ(after({create, flush_dir}), (std::set{Found::absent, Found::empty}));
  EXPECT_EQ(after({create, open_dir, flush_dir}), std::set{Found::empty});
}

// Windows' rule: a new file needs its own flush as well as its directory's.
TEST(PowerCutModel, UnderTheWindowsRuleANewFileNeedsItsOwnFlush) {
  const fs::path dir = fs::path("d");
  const RecordedCall create{FileCall::open, dir / "f"};
  const RecordedCall flush{FileCall::sync, dir / "f"};
  const RecordedCall open_dir{FileCall::open_directory, dir};
  const RecordedCall flush_dir{FileCall::sync_directory, dir};
  const auto after = [&](const std::vector<RecordedCall>& calls) {
    DiskModel model({});
    model.set_flush_rule(DiskModel::FlushRule::new_files_too);
    for (const auto& c : calls) model.apply(c);
    return model.could_find(dir / "f");
  };
  EXPECT_EQ(after({create, open_dir, flush_dir}), (std::set{Found::absent, Found::empty}));
  EXPECT_EQ(after({create, flush, open_dir, flush_dir}), std::set{Found::empty});
}

class PowerCutOrder : public testing::TestWithParam<PowerCutRow> {};

TEST_P(PowerCutOrder, EveryCutKeepsTheOldOrTheNewState) {
  const PowerCutRow& row = GetParam();
  fault_test::Scratch scratch(std::string("cut-") + row.name);
  const fs::path s = scratch.path().lexically_normal();
  fault_test::EnvSetting qev_home("QEV_HOME", (s / "home").string());
  fault_test::EnvSetting echo_guard("ZIB_ECHO_COMMUNE", std::nullopt);
  fs::create_directories(s / "home" / "zibery");
  row.setup(s);

  fault::CallRecorder recorder;
  row.run(s);
  const std::vector<RecordedCall> calls = recorder.stop();
  ASSERT_FALSE(testing::Test::HasFailure());

  DiskModel model(row.existing(s));
  for (std::size_t cut = 0; cut <= calls.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(calls.size()) +
                 " calls");
    row.check(s, model, cut == calls.size());
    if (testing::Test::HasFailure()) return;
    if (cut < calls.size()) model.apply(calls[cut]);
  }
  std::cout << "[ cuts     ] " << row.name << ": " << calls.size() + 1 << " cut points\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCutOrder, testing::ValuesIn(power_cut_rows()),
                         [](const testing::TestParamInfo<PowerCutRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
