// The interface layer in process: this test program plays the host.
// Init's state and the log's last as long as the process, so each of these
// tests needs a process of its own: ctest gives every test one, and a test
// that is not the first of its process runs itself again in a new one.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "SFSE/API.h"
#include "SFSE/Logger.h"
#include "support/log_capture.h"
#include "support/scenario.h"
#include "tools/child_process.h"
#include "unit_library.h"

namespace
{
	// Runs the current test alone in a new process of this program unless it
	// is the first test of this one, and takes that run's verdict.
	class HostLayer : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			if (unit::tests_started() == 1) {
				return;
			}
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			const auto filter = std::string(info->test_suite_name()) + "." + info->name();
			wchar_t self[MAX_PATH * 4]{};
			ASSERT_NE(::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self))), 0u);
			auto child = tools::start_child(L"\"" + std::wstring(self) + L"\" --gtest_filter=" + std::wstring(filter.begin(), filter.end()),
				std::filesystem::current_path(), 0, true);
			const auto output = tools::read_all(child.output);
			DWORD code = 1;
			const bool ended = ::WaitForSingleObject(child.process, 60'000) == WAIT_OBJECT_0;
			if (!ended) {
				::TerminateProcess(child.process, 1);
			}
			::GetExitCodeProcess(child.process, &code);
			::CloseHandle(child.output);
			::CloseHandle(child.process);
			ASSERT_TRUE(ended && code == 0) << "run alone, " << filter << " failed:\n" << output;
			GTEST_SKIP() << "passed alone, in a process of its own";
		}
	};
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

	TEST_F(HostLayer, BeforeInitialisationNoHandleAndNoInterfaces)
	{
		EXPECT_EQ(SFSE::PluginHandle(), 0xFFFFFFFFu);
		EXPECT_EQ(SFSE::CurrentMessagingInterface(), nullptr);
		EXPECT_EQ(SFSE::CurrentTrampolineInterface(), nullptr);
		EXPECT_EQ(SFSE::CurrentMenuInterface(), nullptr);
		EXPECT_EQ(SFSE::CurrentTaskInterface(), nullptr);
		EXPECT_TRUE(SFSE::PluginName().empty());
		EXPECT_EQ(SFSE::PluginVersion(), REL::Version());
	}

	TEST_F(HostLayer, InitTakesNameAndVersionFromTheOwnRecordAndKeepsTheInterfaces)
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

	TEST_F(HostLayer, ASecondInitAsksTheHostNothingMore)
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

	TEST_F(HostLayer, AnInterfaceTheHostLacksStaysNull)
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

	// What is logged before the log's file exists is written to it at
	// set-up, in order, ahead of start-up's own line; debug stays out.
	TEST_F(HostLayer, LinesLoggedBeforeTheLogIsSetUpOpenThisStartsLog)
	{
		const auto directory = SFSE::log::log_directory();
		ASSERT_TRUE(directory);
		const auto file = *directory / L"TervaneUnit.log";
		std::error_code ec;
		std::filesystem::remove(file, ec);

		ASSERT_TRUE(SFSE::log::awaits_set_up());
		SFSE::log::warn("before the log: {}", 1);
		SFSE::log::debug("before the log: {}", 2);
		SFSE::log::error("before the log: {}", 3);
		const auto intfc = FakeHost::load();
		SFSE::Init(&intfc);
		EXPECT_FALSE(SFSE::log::awaits_set_up());
		SFSE::log::info("after the log");

		std::ifstream in(file, std::ios::binary);
		ASSERT_TRUE(in) << "no log file";
		std::ostringstream text;
		text << in.rdbuf();
		const auto lines = test::parse_log(text.str());
		std::vector<std::pair<char, std::string>> got;
		for (const auto& line : lines) {
			got.emplace_back(line.level, line.message);
		}
		const std::vector<std::pair<char, std::string>> expected{
			{ 'W', "before the log: 1" },
			{ 'E', "before the log: 3" },
			{ 'I', "TervaneUnit v1.2.3.0" },
			{ 'I', "started" },
			{ 'I', "after the log" },
		};
		// The started line's date and time vary; its text is the sim tests'.
		for (auto& line : got) {
			if (line.second.starts_with("started ")) {
				line.second = "started";
			}
		}
		EXPECT_EQ(got, expected) << text.str();
	}

	// Loading the module makes no logger: the pending one comes with the
	// first line, and while a logger of someone else's stands in its place,
	// that one takes the lines and nothing is kept for set-up.
	TEST_F(HostLayer, TheFirstLineMakesThePendingLogger)
	{
		ASSERT_EQ(spdlog::default_logger_raw(), nullptr);
		EXPECT_TRUE(SFSE::log::awaits_set_up());

		SFSE::log::info("first");
		ASSERT_NE(spdlog::default_logger_raw(), nullptr);
		EXPECT_EQ(spdlog::default_logger_raw()->name(), "pending");
		EXPECT_TRUE(SFSE::log::awaits_set_up());
		{
			const test::LogCapture capture;
			EXPECT_FALSE(SFSE::log::awaits_set_up());
			SFSE::log::warn("second {}", 2);
			EXPECT_EQ(capture.lines(), std::vector<std::string>{ "W second 2" });
		}
		EXPECT_TRUE(SFSE::log::awaits_set_up());
	}

	// A logger put in place before the first line keeps it; once it goes,
	// the next line makes the pending logger after all.
	TEST_F(HostLayer, ALoggerSetBeforeTheFirstLineTakesIt)
	{
		{
			const test::LogCapture capture;
			EXPECT_FALSE(SFSE::log::awaits_set_up());
			SFSE::log::error("early {}", 1);
			EXPECT_EQ(capture.lines(), std::vector<std::string>{ "E early 1" });
		}
		ASSERT_EQ(spdlog::default_logger_raw(), nullptr);
		SFSE::log::info("later");
		ASSERT_NE(spdlog::default_logger_raw(), nullptr);
		EXPECT_EQ(spdlog::default_logger_raw()->name(), "pending");
		EXPECT_TRUE(SFSE::log::awaits_set_up());
	}
}
