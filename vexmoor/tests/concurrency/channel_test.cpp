#include "vexmoor/rt/channel.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

#include <gtest/gtest.h>

using namespace vexmoor;
using namespace std::chrono_literals;

TEST(Channel, Smoke)
{
    rt::Runtime runtime(4);
    auto [tx, rx] = rt::make_channel<int>(2);
    int got = rt::block_on(runtime.executor(), [](rt::Sender<int> tx, rt::Receiver<int> rx) -> Awaitable<int> {
        co_await tx.send(1);
        auto v = co_await rx.recv();
        co_return *v;
    }(std::move(tx), std::move(rx)));
    EXPECT_EQ(got, 1);
}
