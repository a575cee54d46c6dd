// The interface layer in process: this test program plays the host.
// Init's state lasts as long as the process, so each of these tests needs a
// process of its own, as ctest gives every test; run the program whole and
// they meet each other's state.

#include <gtest/gtest.h>

#include "SFSE/API.h"
#include "support/log_capture.h"

namespace
{
	struct FakeHost
	{
		static inline int handleQueries = 0;
		static inline int interfaceQueries = 0;
		static inline SFSE::MessagingInterface messaging{ 1, nullptr };
		static inline SFSE::TrampolineInterface trampoline{ 1, nullptr };
		static inline SFSE::MenuInterface menu{ 2 };
		static inline SFSE::TaskInterface task{ 1 };

		static void* query(std::uint32_t a_id)
		{
			++interfaceQueries;
			switch (a_id) {
			case 1: return &messaging;
			case 2: return &trampoline;
			case 3: return &menu;
			case 4: return &task;
			default: return nullptr;
			}
		}
		static std::uint32_t handle()
		{
			++handleQueries;
			return 42;
		}

		static SFSE::LoadInterface load()
		{
			SFSE::LoadInterface intfc{};
			intfc.queryInterface = query;
			intfc.queryPluginHandle = handle;
			return intfc;
		}
	};

	TEST(HostLayer, BeforeInitialisationNoHandleAndNoInterfaces)
	{
		EXPECT_EQ(SFSE::PluginHandle(), 0xFFFFFFFFu);
		EXPECT_EQ(SFSE::CurrentMessagingInterface(), nullptr);
		EXPECT_EQ(SFSE::CurrentTrampolineInterface(), nullptr);
		EXPECT_EQ(SFSE::CurrentMenuInterface(), nullptr);
		EXPECT_EQ(SFSE::CurrentTaskInterface(), nullptr);
		EXPECT_TRUE(SFSE::PluginName().empty());
		EXPECT_EQ(SFSE::PluginVersion(), REL::Version());
	}

	TEST(HostLayer, InitTakesNameAndVersionFromTheOwnRecordAndKeepsTheInterfaces)
	{
		const auto intfc = FakeHost::load();
		SFSE::Init(&intfc);
		EXPECT_EQ(SFSE::PluginName(), "TervaneUnit");
		EXPECT_EQ(SFSE::PluginVersion(), REL::Version(1, 2, 3, 0));
		EXPECT_EQ(SFSE::PluginHandle(), 42u);
		EXPECT_EQ(SFSE::CurrentMessagingInterface(), &FakeHost::messaging);
		EXPECT_EQ(SFSE::CurrentTrampolineInterface(), &FakeHost::trampoline);
		EXPECT_EQ(SFSE::CurrentMenuInterface(), &FakeHost::menu);
		EXPECT_EQ(SFSE::CurrentTaskInterface(), &FakeHost::task);
	}

	TEST(HostLayer, ASecondInitAsksTheHostNothingMore)
	{
		const auto intfc = FakeHost::load();
		SFSE::Init(&intfc);
		ASSERT_EQ(FakeHost::handleQueries, 1);
		ASSERT_EQ(FakeHost::interfaceQueries, 4);

		// A newer interface would warn, were it asked for again.
		FakeHost::menu.version = 99;
		const test::LogCapture log;
		SFSE::Init(&intfc);
		EXPECT_TRUE(log.lines().empty()) << log.lines().front();
		EXPECT_EQ(FakeHost::handleQueries, 1);
		EXPECT_EQ(FakeHost::interfaceQueries, 4);
		EXPECT_EQ(SFSE::PluginHandle(), 42u);
	}

	TEST(HostLayer, AnInterfaceTheHostLacksStaysNull)
	{
		SFSE::LoadInterface intfc{};
		intfc.queryInterface = [](std::uint32_t a_id) -> void* { return a_id == 1 ? &FakeHost::messaging : nullptr; };
		intfc.queryPluginHandle = [] { return std::uint32_t{ 5 }; };
		SFSE::Init(&intfc);
		EXPECT_EQ(SFSE::CurrentMessagingInterface(), &FakeHost::messaging);
		EXPECT_EQ(SFSE::CurrentTrampolineInterface(), nullptr);
		EXPECT_EQ(SFSE::CurrentMenuInterface(), nullptr);
		EXPECT_EQ(SFSE::CurrentTaskInterface(), nullptr);
	}
}
