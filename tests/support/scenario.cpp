/*
 * Runs the simulator as a child process and turns what it leaves behind into a SimResult. The
 * constructor prepares a clean folder, run and run_debugged both go through launch, and launch
 * builds the command line, drains the output, waits under one deadline and then parses the
 * transcript, log and message box file. A failed start, a timeout or a crash is added as a test
 * failure and still gives a result. The plugin's log lies in one folder per user, not in the
 * scenario's, so runs must not overlap.
 */
#include "support/scenario.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "tools/child_process.h"

namespace test
{
	std::wstring widen(std::string_view a_utf8)
	{
		// The first call only measures. The length is passed explicitly, so no terminator is
		// counted, and empty or failing input gives 0 and thus an empty string.
		const int n = ::MultiByteToWideChar(CP_UTF8, 0, a_utf8.data(), static_cast<int>(a_utf8.size()), nullptr, 0);
		std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
		::MultiByteToWideChar(CP_UTF8, 0, a_utf8.data(), static_cast<int>(a_utf8.size()), out.data(), n);
		return out;
	}

	std::string narrow(std::wstring_view a_wide)
	{
		const int n = ::WideCharToMultiByte(CP_UTF8, 0, a_wide.data(), static_cast<int>(a_wide.size()), nullptr, 0, nullptr, nullptr);
		std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
		::WideCharToMultiByte(CP_UTF8, 0, a_wide.data(), static_cast<int>(a_wide.size()), out.data(), n, nullptr, nullptr);
		return out;
	}

	namespace
	{
		std::optional<std::string> read_file(const std::filesystem::path& a_path)
		{
			std::ifstream in(a_path, std::ios::binary);
			if (!in) {
				return std::nullopt;
			}
			std::ostringstream text;
			text << in.rdbuf();
			return text.str();
		}

		std::vector<std::string> split_lines(const std::string& a_text)
		{
			std::vector<std::string> lines;
			std::istringstream in(a_text);
			for (std::string line; std::getline(in, line);) {
				if (!line.empty() && line.back() == '\r') {
					line.pop_back();
				}
				lines.push_back(std::move(line));
			}
			return lines;
		}

		std::wstring quote(const std::wstring& a_arg)
		{
			// An empty argument is quoted too, or it would vanish from the command line.
			if (!a_arg.empty() && a_arg.find_first_of(L" \t\"") == std::wstring::npos) {
				return a_arg;
			}
			std::wstring out = L"\"";
			for (const auto c : a_arg) {
				if (c == L'"') {
					out += L'\\';
				}
				out += c;
			}
			return out + L"\"";
		}
	}

	std::vector<LogLine> parse_log(const std::string& a_text)
	{
		static const std::regex pattern(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[ *\d+ *\] \[([TDIWECO])\] (.*)$)");
		std::vector<LogLine> lines;
		std::istringstream in(a_text);
		for (std::string raw; std::getline(in, raw);) {
			if (!raw.empty() && raw.back() == '\r') {
				raw.pop_back();
			}
			// A line that does not match, such as the second line of a longer message, keeps level
			// '?' and its whole text, so messages('I') leaves it out.
			LogLine line{ raw, '?', raw };
			if (std::smatch m; std::regex_match(raw, m, pattern)) {
				line.level = m[1].str()[0];
				line.message = m[2].str();
			}
			lines.push_back(std::move(line));
		}
		return lines;
	}

	std::vector<std::string> SimResult::messages(char a_level) const
	{
		// The started line's date, time, game and build vary from run to run.
		static const std::regex started(R"(^(.*: )?started \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, game .*$)");
		std::vector<std::string> out;
		for (const auto& line : log) {
			if (line.level == a_level) {
				std::smatch m;
				// m[1] is the optional prefix with its colon and space, empty if there is none, so
				// "X: started ..." keeps its "X: ".
				out.push_back(std::regex_match(line.message, m, started) ? m[1].str() + kStarted : line.message);
			}
		}
		return out;
	}

	std::size_t SimResult::count_output(std::string_view a_text) const
	{
		std::size_t n = 0;
		for (const auto& line : output) {
			// Counts lines, not occurrences: a line holding the text twice adds 1.
			n += line.find(a_text) != std::string::npos ? 1 : 0;
		}
		return n;
	}

	std::string SimResult::dump() const
	{
		std::string text = "scenario " + scenario + ": exit code " + std::to_string(exitCode) + "\n--- transcript\n";
		for (const auto& line : output) {
			text += line + "\n";
		}
		text += "--- log\n" + logText.value_or("(no log file)\n");
		return text;
	}

	std::filesystem::path bin_dir()
	{
		wchar_t buffer[MAX_PATH * 4];
		// A null module means the running test program, so the DLL and the simulator are found
		// beside it whatever the working directory is.
		const DWORD n = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
		return std::filesystem::path(std::wstring(buffer, n)).parent_path();
	}

	std::filesystem::path plugin_dll() { return bin_dir() / L"Tervane.dll"; }
	std::filesystem::path simulator_exe() { return bin_dir() / L"tervane-sim.exe"; }

	std::filesystem::path log_dir()
	{
		wchar_t* raw = nullptr;
		if (FAILED(::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &raw))) {
			throw std::runtime_error("no Documents folder");
		}
		std::filesystem::path path = raw;
		::CoTaskMemFree(raw);
		return path / L"My Games\\Starfield\\SFSE\\Logs";
	}

	Scenario::Scenario(std::string_view a_suffix)
	{
		// Outside a running test there is no test info, and the folder is then called "scenario".
		const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
		std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scenario";
		if (!a_suffix.empty()) {
			name.push_back('.');
			name.append(a_suffix);
		}
		// Parameterised tests have slashes in their names, which would nest folders:
		// "Kinds/Suite.Test/case" becomes "Kinds_Suite.Test_case".
		for (auto& c : name) {
			if (c == '/' || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
				c = '_';
			}
		}
		wchar_t temp[MAX_PATH + 1];
		::GetTempPathW(MAX_PATH + 1, temp);
		_name = name;
		_dir = std::filesystem::path(temp) / L"tervane-tests" / widen(name);
		// Scenarios with the same test and suffix share this folder, and the later one wipes it,
		// so a test that needs several at once must give each its own suffix.
		std::filesystem::remove_all(_dir);
		std::filesystem::create_directories(_dir);
		write(kIniPath, "[General]\nbAutosaveMode=0\n");
	}

	void Scenario::remove(const std::filesystem::path& a_relative) const { std::filesystem::remove_all(_dir / a_relative); }

	void Scenario::write(const std::filesystem::path& a_relative, std::string_view a_bytes) const
	{
		const auto path = _dir / a_relative;
		std::filesystem::create_directories(path.parent_path());
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out.write(a_bytes.data(), static_cast<std::streamsize>(a_bytes.size()));
		// A failed open leaves the stream failed as well, so it also ends up here.
		if (!out) {
			throw std::runtime_error("cannot write " + narrow(path.wstring()));
		}
	}

	SimResult Scenario::run(const std::vector<std::wstring>& a_args, std::optional<std::filesystem::path> a_plugin) const
	{
		return launch(a_args, a_plugin, false);
	}

	SimResult Scenario::run_debugged(const std::vector<std::wstring>& a_args) const { return launch(a_args, std::nullopt, true); }

	namespace
	{
		DWORD left_until(ULONGLONG a_deadline)
		{
			const auto now = ::GetTickCount64();
			// Past the deadline the unsigned difference would wrap to a huge wait, hence 0.
			return now < a_deadline ? static_cast<DWORD>(a_deadline - now) : 0;
		}

		// Plays the debugger until the process ends or the deadline passes;
		// returns its debug output, and false in the second case.
		bool debug_loop(HANDLE a_process, ULONGLONG a_deadline, std::vector<std::string>& a_texts)
		{
			auto& texts = a_texts;
			// Windows delivers debug events only to the thread that started the process, so this
			// runs on launch's own thread. The simulator stands still from each event until it is
			// continued.
			for (;;) {
				DEBUG_EVENT event{};
				if (!::WaitForDebugEvent(&event, left_until(a_deadline))) {
					return false;
				}
				DWORD status = DBG_CONTINUE;
				switch (event.dwDebugEventCode) {
				case OUTPUT_DEBUG_STRING_EVENT: {
					const auto& info = event.u.DebugString;
					// The string lies in the simulator's memory and must be copied before the
					// event is continued. The reported length includes the terminator, so trailing
					// zeros are cut off.
					std::string text(info.nDebugStringLength, '\0');
					SIZE_T got = 0;
					::ReadProcessMemory(a_process, info.lpDebugStringData, text.data(), text.size(), &got);
					text.resize(got);
					while (!text.empty() && text.back() == '\0') {
						text.pop_back();
					}
					texts.push_back(std::move(text));
					break;
				}
				case EXCEPTION_DEBUG_EVENT:
					// Windows raises a breakpoint when a debugged process starts, which is simply
					// continued. Other exceptions go back to the simulator, so that its own
					// handlers run or it ends with that exception's code.
					if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
						status = DBG_EXCEPTION_NOT_HANDLED;
					}
					break;
				// The debugger owns the file handles that come with these two events and would
				// leak one for each module loaded.
				case CREATE_PROCESS_DEBUG_EVENT: ::CloseHandle(event.u.CreateProcessInfo.hFile); break;
				case LOAD_DLL_DEBUG_EVENT: ::CloseHandle(event.u.LoadDll.hFile); break;
				default: break;
				}
				::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
				// Checked only after the event is continued, since the process cannot finish
				// exiting before that.
				if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
					return true;
				}
			}
		}
	}

	SimResult Scenario::launch(
		const std::vector<std::wstring>& a_args, const std::optional<std::filesystem::path>& a_plugin, bool a_debug) const
	{
		const auto logFile = log_dir() / L"Tervane.log";
		std::error_code ec;
		if (!keepLog) {
			std::filesystem::remove(logFile, ec);
		}
		// A box left by an earlier run of this scenario would otherwise be reported as this run's.
		std::filesystem::remove(_dir / L"messagebox.txt", ec);

		std::wstring command = quote(simulator.value_or(simulator_exe()).wstring());
		for (const auto& arg : a_args) {
			command += L" " + quote(arg);
		}
		// The plugin comes last: a_plugin if given, otherwise the built DLL.
		command += L" " + quote((a_plugin ? *a_plugin : plugin_dll()).wstring());

		SimResult result;
		result.scenario = _name;
		const DWORD flags = a_debug ? DEBUG_ONLY_THIS_PROCESS : 0;
		tools::Child child;
		try {
			child = tools::start_child(command, _dir, flags, true, tools::kill_on_close_job());
		} catch (const std::exception& e) {
			// Never thrown on: a scenario may run on a thread of its own.
			ADD_FAILURE() << "scenario " << _name << ": the simulator could not be started: " << e.what() << "\n" << narrow(command);
			result.exitCode = kNotStarted;
			result.output = { std::string("(not started: ") + e.what() + ")" };
			return result;
		}

		// The pipe is drained on its own thread: a full pipe must not stall
		// the child while this thread plays its debugger.
		std::string output;
		std::thread reader([&] { output = tools::read_all(child.output); });

		const auto deadline = ::GetTickCount64() + timeLimitMs;
		// The debug loop and the wait share one deadline, so together they stay within
		// timeLimitMs. The wait is needed after the loop too, because the exit event arrives
		// before the process handle is signalled.
		bool ended = a_debug ? debug_loop(child.process, deadline, result.debugOutput) : true;
		ended = ended && ::WaitForSingleObject(child.process, left_until(deadline)) == WAIT_OBJECT_0;
		if (!ended) {
			::TerminateProcess(child.process, kEnded);
			if (a_debug) {
				// A debuggee's end waits on its debugger's events otherwise.
				::DebugActiveProcessStop(::GetProcessId(child.process));
			}
			::WaitForSingleObject(child.process, 10'000);
			ADD_FAILURE() << "scenario " << _name << ": the simulator did not end within " << timeLimitMs << " ms and was ended\n"
						  << narrow(command);
		}
		// The reader uses both the pipe handle and output, so it must be done before the one is
		// closed and the other is read.
		reader.join();
		::CloseHandle(child.output);
		DWORD code = 0;
		::GetExitCodeProcess(child.process, &code);
		::CloseHandle(child.process);
		// Unhandled exceptions end a process with codes from 0xC0000000 up, such as 0xC0000005 for
		// an access violation. kEnded (0xDEAD0002) lies in that range too, so ended keeps a
		// timeout from being reported again as a crash.
		if (ended && code >= 0xC0000000u && !endsInException) {
			ADD_FAILURE() << "scenario " << _name << ": the simulator crashed with exception 0x" << std::hex << code << std::dec << "\n"
						  << narrow(command);
		}

		result.exitCode = code;
		result.output = split_lines(output);
		result.logText = read_file(logFile);
		if (result.logText) {
			result.log = parse_log(*result.logText);
		}
		if (const auto box = read_file(_dir / L"messagebox.txt")) {
			// The file holds the caption, the style in decimal and the text, which may have line
			// breaks of its own: "Title\n16\nTwo\nlines" gives "Title", 16 and "Two\nlines". Both
			// separating line breaks must be there.
			const auto first = box->find('\n');
			const auto second = box->find('\n', first + 1);
			result.box = CapturedBox{ box->substr(0, first),
				static_cast<std::uint32_t>(std::stoul(box->substr(first + 1, second - first - 1))), box->substr(second + 1) };
		}
		return result;
	}
}
