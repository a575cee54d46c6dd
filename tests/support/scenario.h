#pragma once

// Runs the simulator with the real DLL as a child process, in a fresh
// working directory, and collects what it printed, its exit code, the
// plugin's log file and a captured message box.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test
{
	// A log line split into its parts; the raw text is kept for pattern checks.
	struct LogLine
	{
		std::string raw;
		char level{};  // I, W, E, C, ...
		std::string message;
	};

	struct CapturedBox
	{
		std::string caption;
		std::uint32_t style{};
		std::string text;
	};

	// What messages() shows for each start's "started {date} {time}, game
	// ..." line.
	inline constexpr auto kStarted = "started ...";

	struct SimResult
	{
		std::string scenario;  // the working folder's name: test, and suffix if any
		std::uint32_t exitCode{};
		std::vector<std::string> output;     // the simulator's transcript, CR stripped
		std::optional<std::string> logText;  // the raw log file, if one was written
		std::vector<LogLine> log;
		std::optional<CapturedBox> box;
		std::vector<std::string> debugOutput;  // OutputDebugString texts, when run as a debugger

		// Log lines of one level, messages only; the started line as kStarted.
		[[nodiscard]] std::vector<std::string> messages(char a_level) const;
		// Transcript lines that contain the text.
		[[nodiscard]] std::size_t count_output(std::string_view a_text) const;
		[[nodiscard]] bool printed(std::string_view a_text) const { return count_output(a_text) > 0; }
		// Everything, for failure messages.
		[[nodiscard]] std::string dump() const;
	};

	std::vector<LogLine> parse_log(const std::string& a_text);

	// The folder of the test programs, the DLL and the simulator.
	std::filesystem::path bin_dir();
	std::filesystem::path plugin_dll();
	std::filesystem::path simulator_exe();
	// Where the plugin writes its log: Documents\My Games\Starfield\SFSE\Logs.
	std::filesystem::path log_dir();

	// How long one simulator run may take before it is ended and the test
	// fails naming it; four times the longest run (31 s) on a loaded machine.
	inline constexpr std::uint32_t kScenarioLimitMs = 120'000;
	// The exit code of a run whose simulator could not be started or was ended.
	inline constexpr std::uint32_t kNotStarted = 0xDEAD0001;
	inline constexpr std::uint32_t kEnded = 0xDEAD0002;

	class Scenario
	{
	public:
		// A fresh working directory named after the running test (and the
		// suffix, for a test with several), holding only the plugin's INI
		// file with bAutosaveMode=0, as a player has it.
		explicit Scenario(std::string_view a_suffix = {});

		[[nodiscard]] const std::filesystem::path& dir() const noexcept { return _dir; }
		[[nodiscard]] const std::string& name() const noexcept { return _name; }

		// Writes a file below the working directory, making folders on the way.
		void write(const std::filesystem::path& a_relative, std::string_view a_bytes) const;
		// Removes a file or folder below the working directory.
		void remove(const std::filesystem::path& a_relative) const;

		static constexpr auto kIniPath = L"Data/SFSE/plugins/Tervane.ini";

		// Runs the simulator with these options and the DLL as the plugin
		// (appended last unless a_plugin is given).
		SimResult run(const std::vector<std::wstring>& a_args = {}, std::optional<std::filesystem::path> a_plugin = {}) const;

		// The same with this process attached as the simulator's debugger,
		// collecting what it sends to the debugger output.
		SimResult run_debugged(const std::vector<std::wstring>& a_args = {}) const;

		// Leave the log file of an earlier run in place (it is removed by default).
		bool keepLog{ false };
		// Another simulator program instead of the built one.
		std::optional<std::filesystem::path> simulator;
		// How long one run may take before it is ended.
		std::uint32_t timeLimitMs{ kScenarioLimitMs };
		// The run is meant to end in an exception (the host's own assertion),
		// so that exit code is its result, not a crash of the test bed.
		bool endsInException{ false };

	private:
		SimResult launch(const std::vector<std::wstring>& a_args, const std::optional<std::filesystem::path>& a_plugin, bool a_debug) const;

		std::string _name;
		std::filesystem::path _dir;
	};

	std::wstring widen(std::string_view a_utf8);
	std::string narrow(std::wstring_view a_wide);
}
