// Tests of the task groups: limits, joins, and that nothing of a group runs after its end.
#include "base/tasks.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "testing/eventually.hpp"
#include "testing/threads.hpp"

namespace ztv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::threadCount;

TEST(Tasks, AGroupAtItsLimitRefusesWithAReason) {
  Tasks group(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  EXPECT_TRUE(group.spawn([gate] { gate.wait(); }));
  EXPECT_TRUE(group.spawn([gate] { gate.wait(); }));
  std::atomic<bool> ran{false};
  auto third = group.spawn([&] { ran = true; });
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "too many tasks running (limit 2)");
  release.set_value();
  EXPECT_TRUE(group.waitIdle(5s));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(group.spawn([] {}));  // room again once the others ended
  EXPECT_TRUE(group.waitIdle(5s));
}

// With no thread to be had (a user at its process limit), starting a task is an error value the
// caller can answer with, not an exception that ends the process.
TEST(Tasks, NoThreadLeftIsAnErrorNotAnAbort) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is exempt from RLIMIT_NPROC: run the child as nobody, alone under that user.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(10);
    rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(11);
    Tasks tasks;
    auto started = tasks.spawn([] {});
    if (started) std::_Exit(12);
    std::_Exit(started.error().text().starts_with("start task: ") ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The group's end joins every task: afterwards the process runs no thread of the group, and a
// task that outlived its waitIdle still finished before the end returned.
TEST(Tasks, TheEndLeavesNoThreadRunning) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<pid_t> ids;
  {
    Tasks group;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.spawn([gate, &finished, &mu, &ids] {
        {
          std::lock_guard lock(mu);
          ids.push_back(testing::threadId());
        }
        gate.wait();
        ++finished;
      }));
    }
    EXPECT_EQ(group.running(), 3u);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return ids.size() == 3;
    }));
    EXPECT_FALSE(group.waitIdle(10ms));
    release.set_value();
  }
  EXPECT_EQ(finished.load(), 3);
  // The group's own threads, not the process's count: an emulator's threads come and go.
  for (pid_t id : ids) EXPECT_FALSE(testing::threadRuns(id)) << "thread " << id;
}

// Finished tasks are joined as new ones start, so a long-lived group does not collect threads.
TEST(Tasks, FinishedTasksAreJoinedAsOthersStart) {
  std::vector<pid_t> ids(50);
  {
    Tasks group;
    for (auto& id : ids) {
      ASSERT_TRUE(group.spawn([&id] { id = testing::threadId(); }));
      ASSERT_TRUE(group.waitIdle(5s));
      EXPECT_EQ(group.running(), 0u);
    }
    // Every task but the last was joined when the next one started; the last may still be on its
    // way out (under an emulator that takes a while) until the group's end joins it.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_FALSE(testing::threadRuns(ids[i])) << "thread " << ids[i];
  }
  EXPECT_FALSE(testing::threadRuns(ids.back())) << "thread " << ids.back();
}

// A task may drop the last owner of its own group, or wait for the group it runs in: neither
// waits for the task itself.
TEST(Tasks, ATaskMayEndOrWaitForItsOwnGroup) {
  std::size_t before = threadCount();
  auto group = std::make_shared<std::optional<Tasks>>(std::in_place);
  std::promise<bool> waited;
  auto answer = waited.get_future();
  ASSERT_TRUE((*group)->spawn([group, &waited]() mutable {
    (*group)->join();
    waited.set_value((*group)->waitIdle(1s));
    group->reset();
  }));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  group.reset();
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
}

// A task stuck past the end is left running instead of hanging the end; the end is bounded by
// the group's close limit.
TEST(Tasks, AStuckTaskDoesNotHangTheEnd) {
  auto stop = Context::background().withCancel();
  auto started = std::chrono::steady_clock::now();
  {
    Tasks group(0, 50ms);
    ASSERT_TRUE(group.spawn([stop] { (void)sleep(stop, 1h); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  stop.cancel();
}

}  // namespace
}  // namespace ztv
