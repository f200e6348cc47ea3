#include "qev/zib/resume.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct WorkerRow {
  std::string id;
  bool worker;
};

TEST(Resume, WorkerIsJudgedOnTheLastMarker) {
  const WorkerRow rows[] = {
      {"-w1", false},            // marker at the start: no prefix
      {"x-w1", true},            // a one-character prefix is enough
      {"foo-w1 ", false},        // the number must run to the end
      {"foo-w1a", false},        //
      {"foo-w-1", false},        // the rest after the last marker is "-1"
      {"a-w1-wx", false},        // last marker followed by "x"
      {"a-wx-w1", true},         // prefix "a-wx", number 1
      {"agent-w007", true},      // leading zeros are fine
      {"", false},               //
      {"-w", false},             //
      {"foo-w\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
      {"foo-w+1", false},        //
      {"foo--w12", true},        // prefix "foo-"
  };
  for (const WorkerRow& row : rows)
    EXPECT_EQ(qev::zib::resume::is_worker_perch(row.id), row.worker) << '"' << row.id << '"';
}

}  // namespace
