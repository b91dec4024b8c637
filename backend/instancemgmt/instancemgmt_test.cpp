#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "backend/instancemgmt/instance_manager_selector.h"
#include "backend/instancemgmt/instance_metrics.h"
#include "backend/log/capture_sink_for_test.h"
#include "backend/request_context.h"
#include "base/timer.h"

namespace backend::instancemgmt {
namespace {

using ::testing::HasSubstr;

[[maybe_unused]] const bool kCapture = log::DefaultLogCapture::Install();

class TestInstance : public Instance, public InstanceDisposer {
 public:
  explicit TestInstance(int serial) : serial(serial) {}
  void Dispose() override { disposed.fetch_add(1); }
  const int serial;
  std::atomic<int> disposed{0};
};

class PlainInstance : public Instance {};

// A factory that counts its calls, can be told to fail, and can be slowed down so that
// concurrent first calls really overlap.
struct Factory {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  base::Duration delay{0};
  std::vector<std::string> seen_uids;
  std::mutex mu;

  InstanceFactoryFunc Func() {
    return [this](const base::Context&,
                  const DataSourceInstanceSettings& s) -> base::Result<std::shared_ptr<Instance>> {
      int n = ++calls;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      {
        std::lock_guard lock(mu);
        seen_uids.push_back(s.UID);
      }
      if (fail) return base::NewError("cannot reach the server");
      return std::shared_ptr<Instance>(std::make_shared<TestInstance>(n));
    };
  }
};

PluginContext Context(int64_t id, int64_t updated_ms, config::OrvaneCfg::Map cfg = {}) {
  PluginContext pctx;
  pctx.PluginID = "orvane-cube-datasource";
  DataSourceInstanceSettings s;
  s.ID = id;
  s.UID = "uid-" + std::to_string(id);
  s.Updated = base::Time::FromUnixMillis(updated_ms);
  pctx.DataSourceInstanceSettings = s;
  pctx.OrvaneConfig = config::OrvaneCfg(std::move(cfg));
  return pctx;
}

TestInstance* As(const std::shared_ptr<Instance>& i) {
  return dynamic_cast<TestInstance*>(i.get());
}

double Active() { return DefaultInstanceMetrics().ActiveInstances->Value(); }
double Created() { return DefaultInstanceMetrics().CreatedInstances->Value(); }

// Waits up to a few seconds for cond; disposal runs on the timer task.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Disposals of replaced instances run on the timer task and move the process-wide gauge; one
// left pending at the end of a test would move it in the middle of the next. Each test waits for
// the disposals it scheduled: the timer task runs its functions one at a time in the order they
// are due, so a marker due after the longest delay runs after all of them.
class DisposalsDrainedTest : public ::testing::Test {
 protected:
  // Delays longer than a whole test run are left out: those disposals never come while it runs.
  void UsesDisposeDelay(base::Duration d) {
    if (d <= std::chrono::seconds(10)) longest_ = std::max(longest_, d);
  }
  void TearDown() override {
    std::promise<void> done;
    std::future<void> drained = done.get_future();
    base::AfterFunc(longest_ + std::chrono::milliseconds(1), [&done] { done.set_value(); });
    drained.wait();
  }

 private:
  base::Duration longest_{0};
};

class StandardManagerTest : public DisposalsDrainedTest {
 protected:
  std::shared_ptr<InstanceManager> Manager(
      base::Duration dispose = std::chrono::milliseconds(100)) {
    UsesDisposeDelay(dispose);
    ManagerOptions opts;
    opts.standard.disposeTTL = dispose;
    opts.ttl.sweep = false;
    return NewInstanceManager(factory.Func(), opts);
  }
  Factory factory;
  base::Context ctx;
};

TEST_F(StandardManagerTest, ConcurrentFirstCallsShareOneInstance) {
  factory.delay = std::chrono::milliseconds(50);
  auto mgr = Manager();
  double created = Created(), active = Active();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Instance>> got(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = mgr->Get(ctx, Context(7, 1000));
      ASSERT_TRUE(r.ok());
      got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(factory.calls.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(Created(), created + 1);
  EXPECT_EQ(Active(), active + 1);
  // The factory got a copy of the request's settings.
  EXPECT_EQ(factory.seen_uids, std::vector<std::string>{"uid-7"});
}

TEST_F(StandardManagerTest, LaterUpdateReplacesAndDisposesAfterTheDelay) {
  auto mgr = Manager(std::chrono::milliseconds(300));
  double active = Active();
  auto first = *mgr->Get(ctx, Context(7, 1000));
  EXPECT_EQ(*mgr->Get(ctx, Context(7, 1000)), first);

  auto second = *mgr->Get(ctx, Context(7, 1001));
  EXPECT_NE(second, first);
  EXPECT_EQ(As(first)->disposed.load(), 0) << "disposed at once";
  EXPECT_TRUE(Eventually([&] { return As(first)->disposed.load() == 1; }));
  EXPECT_EQ(Active(), active + 1);
  EXPECT_EQ(As(second)->disposed.load(), 0);
  // Settings that do not advance the update time keep the instance.
  auto same = Context(7, 1001);
  same.DataSourceInstanceSettings->URL = "http://changed";
  EXPECT_EQ(*mgr->Get(ctx, same), second);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(As(first)->disposed.load(), 1) << "disposed twice";
}

TEST_F(StandardManagerTest, InstanceWithoutDisposeLeavesTheGaugeAtOnce) {
  auto mgr = NewInstanceManager(
      [](const base::Context&,
         const DataSourceInstanceSettings&) -> base::Result<std::shared_ptr<Instance>> {
        return std::shared_ptr<Instance>(std::make_shared<PlainInstance>());
      });
  double active = Active();
  (void)*mgr->Get(ctx, Context(9, 1));
  (void)*mgr->Get(ctx, Context(9, 2));
  EXPECT_EQ(Active(), active + 1);
}

TEST_F(StandardManagerTest, ChangedHostConfigurationReplacesAndLogsTheDiff) {
  auto mgr = Manager();
  auto& capture = log::DefaultLogCapture::Instance();
  auto first = *mgr->Get(ctx, Context(7, 1000, {{"OV_A", "1"}, {"OV_B", "x"}}));
  size_t mark = capture.Mark();
  auto second = *mgr->Get(ctx, Context(7, 1000, {{"OV_A", "2"}, {"OV_B", "x"}}));
  EXPECT_NE(first, second);
  bool logged = false;
  for (const auto& line : capture.LinesSince(mark)) {
    if (line.find("Datasource instance needs update: config changed") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("\"diff\":[\"OV_A\"]"));
      EXPECT_THAT(line, HasSubstr("\"key\":\"7##\""));
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(StandardManagerTest, TenantsAndIDsKeepInstancesApart) {
  auto mgr = Manager();
  auto a = *mgr->Get(ctx, Context(1, 1));
  auto b = *mgr->Get(ctx, Context(2, 1));
  auto tenant = WithTenantID(ctx, "t-1");
  auto c = *mgr->Get(tenant, Context(1, 1));
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(*mgr->Get(tenant, Context(1, 1)), c);
  EXPECT_EQ(factory.calls.load(), 3);
  // Organisation and UID are not part of the key.
  auto other_org = Context(1, 1);
  other_org.OrgID = 5;
  other_org.DataSourceInstanceSettings->UID = "different";
  EXPECT_EQ(*mgr->Get(ctx, other_org), a);
}

TEST_F(StandardManagerTest, FactoryFailures) {
  auto mgr = Manager(std::chrono::milliseconds(50));
  double active = Active();
  factory.fail = true;
  auto r = mgr->Get(ctx, Context(7, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cannot reach the server");
  factory.fail = false;
  auto first = *mgr->Get(ctx, Context(7, 1));
  EXPECT_EQ(factory.calls.load(), 2) << "a failure is not cached";

  // A failed replacement keeps the current instance in service and disposes nothing.
  factory.fail = true;
  EXPECT_FALSE(mgr->Get(ctx, Context(7, 2)).ok());
  EXPECT_FALSE(mgr->Get(ctx, Context(7, 2)).ok());
  EXPECT_EQ(*mgr->Get(ctx, Context(7, 1)), first);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(As(first)->disposed.load(), 0);
  EXPECT_EQ(Active(), active + 1);

  factory.fail = false;
  auto second = *mgr->Get(ctx, Context(7, 2));
  EXPECT_NE(second, first);
  EXPECT_TRUE(Eventually([&] { return As(first)->disposed.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(As(first)->disposed.load(), 1);
  EXPECT_EQ(Active(), active + 1);
}

TEST_F(StandardManagerTest, KeysAndMissingSettings) {
  auto provider = NewDataSourceInstanceProvider(factory.Func());
  EXPECT_EQ(*provider->GetKey(ctx, Context(7, 1)), "7##");
  auto with_proxy =
      Context(7, 1,
              {{"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL",
                "-----BEGIN PRIVATE KEY-----\nYWJjZGVm\n-----END PRIVATE KEY-----\n"}});
  EXPECT_EQ(*provider->GetKey(WithTenantID(ctx, "t"), with_proxy), "7#t#ZGVm");

  PluginContext none;
  auto mgr = Manager();
  auto r = mgr->Get(ctx, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "data source instance settings cannot be nil");
  EXPECT_THROW(NewInstanceManager(nullptr), base::Panic);
  EXPECT_THROW((void)mgr->Do(ctx, Context(7, 1), nullptr), base::Panic);
  int called = 0;
  EXPECT_FALSE(mgr->Do(ctx, Context(7, 1), [&](const std::shared_ptr<Instance>& i) {
    EXPECT_NE(i, nullptr);
    ++called;
  }));
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(mgr->Do(ctx, none, [&](const std::shared_ptr<Instance>&) { ++called; }));
  EXPECT_EQ(called, 1);
}

TEST(LockerTest, ReleasingAnUnknownKeyIsAProgrammingError) {
  Locker locker;
  locker.Lock("a");
  locker.Unlock("a");
  locker.RLock("a");
  locker.RUnlock("a");
  try {
    locker.Unlock("b");
    FAIL();
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "lock for key 'b' not initialized");
  }
}

// The expiring manager, on a clock the test moves by hand.
class TTLManagerTest : public DisposalsDrainedTest {
 protected:
  TTLManagerTest() { mgr = Manager(std::chrono::milliseconds(0)); }
  std::shared_ptr<InstanceManagerSelector> Manager(base::Duration dispose) {
    UsesDisposeDelay(dispose);
    ManagerOptions opts;
    opts.ttl.sweep = false;
    opts.ttl.clock = [this] { return now; };
    opts.ttl.disposeTTL = dispose;
    return std::make_shared<InstanceManagerSelector>(NewDataSourceInstanceProvider(factory.Func()),
                                                     opts);
  }
  PluginContext TTLContext(int64_t id, int64_t updated) {
    return Context(id, updated,
                   {{"OV_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}});
  }
  Factory factory;
  base::SteadyClock::time_point now = base::SteadyClock::now();
  std::shared_ptr<InstanceManagerSelector> mgr;
  base::Context ctx;
};

TEST_F(TTLManagerTest, UnusedInstanceIsEvictedByTheNextSweep) {
  auto& capture = log::DefaultLogCapture::Instance();
  double active = Active();
  auto first = *mgr->Get(ctx, TTLContext(7, 1));
  EXPECT_EQ(Active(), active + 1);
  now += std::chrono::minutes(59);
  EXPECT_EQ(*mgr->Get(ctx, TTLContext(7, 1)), first) << "use restarts the lifetime";
  now += std::chrono::minutes(59);
  mgr->ttl().cache().Sweep();
  EXPECT_EQ(As(first)->disposed.load(), 0);

  now += std::chrono::minutes(61);
  size_t mark = capture.Mark();
  mgr->ttl().cache().Sweep();
  EXPECT_TRUE(Eventually([&] { return As(first)->disposed.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Active() == active; }));
  bool logged = false;
  for (const auto& line : capture.LinesSince(mark)) {
    logged |= line.find("\"@message\":\"Evicted instance\"") != std::string::npos &&
              line.find("\"key\":\"7##\"") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  auto second = *mgr->Get(ctx, TTLContext(7, 1));
  EXPECT_NE(second, first);
  EXPECT_EQ(factory.calls.load(), 2);
}

TEST_F(TTLManagerTest, AReplacedInstanceIsDisposedOnlyAfterTheDelay) {
  // A call that got the instance just before its replacement keeps using it: with a delay that
  // outlasts the test, it stays undisposed and counted.
  auto slow = Manager(std::chrono::hours(1));
  double active = Active();
  auto running = *slow->Get(ctx, TTLContext(7, 1));
  auto replacement = *slow->Get(ctx, TTLContext(7, 2));
  EXPECT_NE(running, replacement);
  EXPECT_EQ(As(running)->disposed.load(), 0);
  EXPECT_EQ(Active(), active + 2);
  EXPECT_EQ(*slow->Get(ctx, TTLContext(7, 2)), replacement)
      << "the old one is no longer handed out";

  // Once the delay has passed it is disposed exactly once and no longer counted.
  active = Active();
  auto first = *mgr->Get(ctx, TTLContext(8, 1));
  auto second = *mgr->Get(ctx, TTLContext(8, 2));
  EXPECT_NE(first, second);
  EXPECT_TRUE(Eventually([&] { return As(first)->disposed.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Active() == active + 1; }));
  EXPECT_EQ(As(second)->disposed.load(), 0);
}

TEST_F(TTLManagerTest, ExpiredButUnsweptEntryIsDisposedWhenOverwritten) {
  double active = Active();
  auto first = *mgr->Get(ctx, TTLContext(7, 1));
  now += std::chrono::minutes(61);
  auto second = *mgr->Get(ctx, TTLContext(7, 1));
  EXPECT_NE(first, second);
  EXPECT_TRUE(Eventually([&] { return As(first)->disposed.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Active() == active + 1; }));
  mgr->ttl().cache().Sweep();
  EXPECT_EQ(As(first)->disposed.load(), 1);
  EXPECT_EQ(As(second)->disposed.load(), 0);
}

TEST_F(TTLManagerTest, TheToggleChoosesTheCacheAndNeitherIsCleared) {
  auto standard = *mgr->Get(ctx, Context(7, 1));
  auto ttl = *mgr->Get(ctx, TTLContext(7, 1));
  EXPECT_NE(standard, ttl);
  EXPECT_EQ(*mgr->Get(ctx, Context(7, 1)), standard);
  EXPECT_EQ(*mgr->Get(ctx, TTLContext(7, 1)), ttl);
  EXPECT_EQ(factory.calls.load(), 2);
}

}  // namespace
}  // namespace backend::instancemgmt
