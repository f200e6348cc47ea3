// Fault sweeps over the operations whose file work is the platform layer's
// own: the pending-messages marker, the wrapper hand-over record (written and
// consumed), the idle hook's sentinel and the log relocation. Each runs with
// a fault at its 1st, 2nd, 3rd, ... file-system call until a run no longer
// reaches the fault, for every error kind, once and from then on. After
// every run nothing escaped but what the operation may raise, it reported
// what it must, and the files hold an old complete state or the new one.
#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "fault/fault_test_support.hpp"
#include "qev/common/fatal.hpp"
#include "qev/common/types.hpp"
#include "qev/common/wrapper_state.hpp"
#include "qev/common/zibery.hpp"
#include "qev/live/start.hpp"
#include "qev/zib/hook_idle.hpp"
#include "support/fault/fault.hpp"

namespace {

namespace fs = std::filesystem;
namespace fault = qev::platform::fault;
namespace wrapper_state = qev::common::wrapper_state;
using fault_test::content;
using fault_test::put;

// What a run reported: an error value, a loaded record, or an exception.
struct SweepOutcome {
  std::optional<std::error_code> error;  // set when the operation returned one
  std::optional<wrapper_state::WrapperHandoffState> loaded;
  std::optional<std::string> fatal;    // a common::FatalError's message
  std::optional<std::string> escaped;  // any other exception
};

// One row of the sweep table. `setup` builds the state before a run in the
// scratch directory S, `run` is the operation under the fault, and `check`
// judges the outcome and the files after the fault is cleared; `faulted`
// says whether the fault was reached, `persistent` whether it held on.
struct SweepRow {
  const char* name;
  std::function<void(const fs::path& s)> setup;
  std::function<SweepOutcome(const fs::path& s)> run;
  std::function<void(const fs::path& s, const SweepOutcome&, bool faulted, bool persistent)> check;
};

const wrapper_state::WrapperHandoffState kOldState{"old-session", 7, 1700000000};
const wrapper_state::WrapperHandoffState kNewState{"new-session", 8, 1714000000};

std::string big_log() {
  std::string log;
  for (int line = 0; log.size() < std::size_t{150} * 1024; ++line)
    log += "log line " + std::to_string(line) + " of the agent\n";
  return log;
}

const std::string kLog = "test log content\nline two\n";

// The home is S/home; agent "alpha" has its directory there.
fs::path home(const fs::path& s) {
  return s / "home";
}
fs::path alpha_dir(const fs::path& s) {
  return home(s) / "zibery" / "alpha";
}

SweepOutcome run_void(const std::function<void()>& op) {
  SweepOutcome outcome;
  op();
  return outcome;
}

// --- checks shared by rows ---------------------------------------------------

// A zero-byte marker, or (only when the fault was reached) what was there
// before: nothing, or the old content.
void expect_marker(const fs::path& marker, const std::optional<std::string>& before, bool faulted) {
  const auto now = content(marker);
  if (now == std::string()) return;
  EXPECT_TRUE(faulted) << "the marker is missing or not empty after a run without a fault";
  EXPECT_EQ(now, before) << "the marker is neither empty nor what it was";
}

void expect_record(const fs::path& s, const SweepOutcome& outcome, bool faulted,
                   std::optional<wrapper_state::WrapperHandoffState> old) {
  const fs::path file = s / "wrapper-state.json";
  const auto text = content(file);
  std::optional<wrapper_state::WrapperHandoffState> now;
  if (text) {
    auto parsed = wrapper_state::parse_state(*text);
    ASSERT_TRUE(parsed) << "the record is not a complete record: " << *text;
    now = *parsed;
  }
  if (!outcome.error) {
    EXPECT_EQ(now, kNewState) << "write_atomic reported success without the new record";
  } else {
    EXPECT_TRUE(faulted) << "write_atomic failed without a fault: " << outcome.error->message();
    EXPECT_TRUE(now == old || now == kNewState) << "neither the old record nor the new one";
  }
  if (!outcome.error) {
    EXPECT_EQ(fault_test::temp_files_in(s), 0) << "a temporary file stayed behind after success";
  }
}

void expect_relocated(const fs::path& s, const std::string& log,
                      const std::optional<std::string>& old_dest, bool faulted, bool persistent) {
  const auto source = content(s / "src" / "agent.log");
  const auto dest = content(s / "dst" / "sub" / "agent.log");
  ASSERT_TRUE(source) << "the source log is gone";
  const bool whole_at_source = source == log;
  const bool complete_at_dest = dest == log;
  EXPECT_TRUE(whole_at_source || (complete_at_dest && source->empty()))
      << "the log is neither whole at the source nor complete at the destination (source "
      << source->size() << " bytes, destination " << (dest ? dest->size() : 0) << " bytes)";
  if (!complete_at_dest) {
    EXPECT_EQ(dest, old_dest) << "the destination was damaged";
  }
  if (!faulted) {
    EXPECT_TRUE(complete_at_dest && source->empty()) << "not relocated without a fault";
  }
  if (!persistent) {
    EXPECT_EQ(fault_test::temp_files_in(s / "dst" / "sub"), 0);
  }
}

std::vector<SweepRow> sweep_rows() {
  std::vector<SweepRow> rows;

  // --- the pending-messages marker ---
  const auto marker_row = [&rows](const char* name, std::optional<std::string> before) {
    rows.push_back({name,
                    [before](const fs::path& s) {
                      fs::create_directories(alpha_dir(s));
                      if (before) put(alpha_dir(s) / ".has-messages", *before);
                    },
                    [](const fs::path&) {
                      return run_void([] { qev::common::zibery::mark_has_messages("alpha"); });
                    },
                    [before](const fs::path& s, const SweepOutcome&, bool faulted, bool) {
                      expect_marker(alpha_dir(s) / ".has-messages", before, faulted);
                    }});
  };
  marker_row("MarkerNew", std::nullopt);
  marker_row("MarkerOverOld", std::string("stale"));
  // A link planted at the marker's name is replaced, never written through.
  rows.push_back({"MarkerOverLink",
                  [](const fs::path& s) {
                    fs::create_directories(alpha_dir(s));
                    put(s / "victim", "precious");
                    std::error_code ec;  // without links, the row is MarkerNew again
                    fs::create_symlink(s / "victim", alpha_dir(s) / ".has-messages", ec);
                  },
                  [](const fs::path&) {
                    return run_void([] { qev::common::zibery::mark_has_messages("alpha"); });
                  },
                  [](const fs::path& s, const SweepOutcome&, bool faulted, bool persistent) {
                    EXPECT_EQ(content(s / "victim"), "precious") << "written through the link";
                    const fs::path marker = alpha_dir(s) / ".has-messages";
                    if (content(marker) != std::string()) {
                      EXPECT_TRUE(faulted) << "no empty marker after a run without a fault";
                    }
                    if (!persistent) {
                      EXPECT_EQ(fault_test::temp_files_in(alpha_dir(s)), 0);
                    }
                  }});
  rows.push_back({"MarkerFreshHome", [](const fs::path&) {},
                  [](const fs::path&) {
                    return run_void([] { qev::common::zibery::mark_has_messages("alpha"); });
                  },
                  [](const fs::path& s, const SweepOutcome& outcome, bool faulted, bool) {
                    // The home and the zibery directory are made here; when they cannot
                    // be, the resolver's fatal failure is the one thing that may come out.
                    if (outcome.fatal) {
                      EXPECT_TRUE(faulted);
                      EXPECT_TRUE(
                          outcome.fatal->starts_with("Failed to create QEV_HOME directory: ") ||
                          outcome.fatal->starts_with("Failed to create zibery directory: "))
                          << *outcome.fatal;
                    }
                    EXPECT_FALSE(fs::exists(alpha_dir(s))) << "the agent's directory was created";
                  }});

  // --- the wrapper hand-over record ---
  const auto write_row = [&rows](const char* name,
                                 std::optional<wrapper_state::WrapperHandoffState> old,
                                 bool leftover) {
    rows.push_back({name,
                    [old, leftover](const fs::path& s) {
                      if (old) put(s / "wrapper-state.json", wrapper_state::to_json(*old));
                      if (leftover) put(s / "wrapper-state.json.tmp", "{\"half\": ");
                    },
                    [](const fs::path& s) {
                      SweepOutcome outcome;
                      auto written =
                          wrapper_state::write_atomic(s / "wrapper-state.json", kNewState);
                      if (!written) outcome.error = written.error();
                      return outcome;
                    },
                    [old](const fs::path& s, const SweepOutcome& outcome, bool faulted, bool) {
                      expect_record(s, outcome, faulted, old);
                    }});
  };
  write_row("WriteAtomicNew", std::nullopt, false);
  write_row("WriteAtomicOverOld", kOldState, false);
  write_row("WriteAtomicOverLeftover", kOldState, true);

  const auto load_row = [&rows](const char* name, std::string text,
                                std::optional<wrapper_state::WrapperHandoffState> expected) {
    rows.push_back(
        {name, [text](const fs::path& s) { put(s / "wrapper-state.json", text); },
         [](const fs::path& s) {
           SweepOutcome outcome;
           outcome.loaded = wrapper_state::load_and_delete(s / "wrapper-state.json");
           return outcome;
         },
         [text, expected](const fs::path& s, const SweepOutcome& outcome, bool faulted, bool) {
           const auto left = content(s / "wrapper-state.json");
           // Never anything but the stored state; and a state that was not
           // handed out is still there, whole.
           if (outcome.loaded) {
             EXPECT_EQ(outcome.loaded, expected);
           }
           if (!outcome.loaded && expected) {
             EXPECT_TRUE(faulted) << "the state was not loaded without a fault";
             EXPECT_EQ(left, text) << "the state was neither handed out nor kept";
           }
           if (left) {
             EXPECT_EQ(left, text) << "the file was changed";
           }
           if (!faulted) {
             EXPECT_FALSE(left) << "the file stayed without a fault";
           }
         }});
  };
  load_row("LoadAndDelete", wrapper_state::to_json(kOldState), kOldState);
  load_row("LoadAndDeleteMalformed", "not json", std::nullopt);

  // --- the idle hook's sentinel ---
  const auto hook_row = [&rows](const char* name, std::optional<std::string> before) {
    rows.push_back({name,
                    [before](const fs::path& s) {
                      const qev::common::types::InfoJson info("alpha", "test", 1, "sess-uuid-1",
                                                              qev::common::types::PerchState::Live,
                                                              std::nullopt);
                      put(alpha_dir(s) / "info.json", qev::common::types::to_json(info));
                      put(home(s) / "zibery" / "alpha-psyche" / "ready", "");
                      if (before) put(home(s) / "zibery" / "alpha-psyche" / ".more-done", *before);
                    },
                    [](const fs::path&) {
                      return run_void([] { qev::zib::hook_idle::run_idle_hook("alpha"); });
                    },
                    [before](const fs::path& s, const SweepOutcome&, bool faulted, bool) {
                      expect_marker(home(s) / "zibery" / "alpha-psyche" / ".more-done", before,
                                    faulted);
                    }});
  };
  hook_row("IdleHookNewSentinel", std::nullopt);
  hook_row("IdleHookOverOldSentinel", std::string("old"));

  // --- the log relocation ---
  const auto relocate_row = [&rows](const char* name, std::string log,
                                    std::optional<std::string> old_dest) {
    rows.push_back(
        {name,
         [log, old_dest](const fs::path& s) {
           put(s / "src" / "agent.log", log);
           if (old_dest) put(s / "dst" / "sub" / "agent.log", *old_dest);
         },
         [](const fs::path& s) {
           return run_void([&s] {
             qev::live::start::relocate_log_file(s / "src" / "agent.log", s / "dst" / "sub",
                                                 "agent.log");
           });
         },
         [log, old_dest](const fs::path& s, const SweepOutcome&, bool faulted, bool persistent) {
           expect_relocated(s, log, old_dest, faulted, persistent);
         }});
  };
  relocate_row("RelocateLog", kLog, std::nullopt);
  relocate_row("RelocateLogOverOld", kLog, std::string("previous log\n"));
  relocate_row("RelocateBigLog", big_log(), std::nullopt);
  rows.push_back({"RelocateOverLink",
                  [](const fs::path& s) {
                    put(s / "src" / "agent.log", kLog);
                    put(s / "victim", "precious");
                    fs::create_directories(s / "dst" / "sub");
                    std::error_code ec;  // without links, the row is RelocateLog again
                    fs::create_symlink(s / "victim", s / "dst" / "sub" / "agent.log", ec);
                  },
                  [](const fs::path& s) {
                    return run_void([&s] {
                      qev::live::start::relocate_log_file(s / "src" / "agent.log",
                                                          s / "dst" / "sub", "agent.log");
                    });
                  },
                  [](const fs::path& s, const SweepOutcome&, bool faulted, bool persistent) {
                    EXPECT_EQ(content(s / "victim"), "precious") << "written through the link";
                    expect_relocated(s, kLog, std::nullopt, faulted, persistent);
                  }});
  return rows;
}

void PrintTo(const SweepRow& row, std::ostream* out) {
  *out << row.name;
}

// Runs `row` once under `plan`, catching what escapes.
SweepOutcome run_under(const SweepRow& row, const fs::path& s, const fault::Plan& plan) {
  SweepOutcome outcome;
  fault::arm(plan);
  try {
    outcome = row.run(s);
  } catch (const qev::common::FatalError& e) {
    outcome.fatal = e.what();
  } catch (const std::exception& e) {
    outcome.escaped = e.what();
  } catch (...) {
    outcome.escaped = "an exception of unknown type";
  }
  fault::disarm();
  return outcome;
}

constexpr std::array kErrors = {fault::Error::no_space, fault::Error::io_error,
                                fault::Error::access_denied};
constexpr std::array kPersistences = {fault::Persistence::once, fault::Persistence::from_then_on};

const char* error_name(fault::Error error) {
  switch (error) {
    case fault::Error::no_space:
      return "no_space";
    case fault::Error::io_error:
      return "io_error";
    case fault::Error::access_denied:
      return "access_denied";
  }
  return "?";
}

class PlatformSweep : public testing::TestWithParam<SweepRow> {};

TEST_P(PlatformSweep, EveryCallFailsInTurn) {
  const SweepRow& row = GetParam();
  fault_test::Scratch scratch(row.name);
  const fs::path& s = scratch.path();
  fault_test::EnvSetting qev_home("QEV_HOME", home(s).string());
  fault_test::EnvSetting echo_guard("ZIB_ECHO_COMMUNE", std::nullopt);
  // A run that never ends the sweep is a fault of the operation, not of the
  // test; this bound only keeps such a run from going on for ever.
  constexpr std::uint64_t kMaxPoints = 10000;

  std::string totals;
  for (const fault::Error error : kErrors) {
    for (const fault::Persistence persistence : kPersistences) {
      const bool persistent = persistence == fault::Persistence::from_then_on;
      std::uint64_t swept = 0;
      for (std::uint64_t at = 1; at <= kMaxPoints; ++at) {
        SCOPED_TRACE(std::string(row.name) + ": " + error_name(error) +
                     (persistent ? " from then on" : " once") + " at call " + std::to_string(at));
        scratch.reset();
        row.setup(s);
        const SweepOutcome outcome = run_under(row, s, {at, error, persistence});
        const bool faulted = fault::fired();
        EXPECT_FALSE(outcome.escaped) << "an exception escaped: " << *outcome.escaped;
        if (outcome.fatal) {
          EXPECT_TRUE(faulted) << "fatal without a fault: " << *outcome.fatal;
        }
        if (outcome.error && faulted) {
          EXPECT_EQ(*outcome.error, fault::to_error_code(error))
              << "not the error the system gave: " << outcome.error->message();
        }
        row.check(s, outcome, faulted, persistent);
        if (testing::Test::HasFailure()) return;
        if (!faulted) break;
        ++swept;
        ASSERT_LT(at, kMaxPoints) << "the operation never stopped reaching new calls";
      }
      totals += std::string(" ") + error_name(error) + (persistent ? "/persistent=" : "/once=") +
                std::to_string(swept);
      RecordProperty(std::string(error_name(error)) + (persistent ? "_persistent" : "_once"),
                     std::to_string(swept));
    }
  }
  std::cout << "[ sweep    ] " << row.name << " fault points:" << totals << "\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, PlatformSweep, testing::ValuesIn(sweep_rows()),
                         [](const testing::TestParamInfo<SweepRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
