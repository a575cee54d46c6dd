#include "child_process.h"

#include <mutex>
#include <stdexcept>

namespace tools
{
	namespace
	{
		// Wine answers ERROR_INTERNAL_ERROR when the new process dies before it
		// has started, which happens on a machine short of memory or processes.
		bool transient(DWORD a_error)
		{
			return a_error == ERROR_INTERNAL_ERROR || a_error == ERROR_NOT_ENOUGH_MEMORY || a_error == ERROR_NO_SYSTEM_RESOURCES
				|| a_error == ERROR_COMMITMENT_LIMIT;
		}

		constexpr int kStartAttempts = 5;

		// Held from a pipe's making until its write end is ours alone again:
		// a child started meanwhile by another thread would inherit that
		// write end too, and the reader would see its end only when both
		// children have ended.
		std::mutex g_inheritable;
	}

	Child start_child(
		std::wstring a_commandLine, const std::filesystem::path& a_directory, DWORD a_creationFlags, bool a_errorToPipe, HANDLE a_job)
	{
		const std::scoped_lock lock{ g_inheritable };
		SECURITY_ATTRIBUTES inherit{ sizeof(inherit), nullptr, TRUE };
		HANDLE readEnd = nullptr;
		HANDLE writeEnd = nullptr;
		if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
			throw std::runtime_error("CreatePipe failed with error " + std::to_string(::GetLastError()));
		}
		::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

		STARTUPINFOW startup{};
		startup.cb = sizeof(startup);
		startup.dwFlags = STARTF_USESTDHANDLES;
		startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
		startup.hStdOutput = writeEnd;
		startup.hStdError = a_errorToPipe ? writeEnd : ::GetStdHandle(STD_ERROR_HANDLE);
		const DWORD flags = a_creationFlags | (a_job ? CREATE_SUSPENDED : 0);
		PROCESS_INFORMATION process{};
		BOOL started = FALSE;
		DWORD error = 0;
		for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
			// CreateProcessW may write into the command line.
			std::wstring commandLine = a_commandLine;
			started = ::CreateProcessW(
				nullptr, commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, a_directory.c_str(), &startup, &process);
			error = ::GetLastError();
			if (started || !transient(error)) {
				break;
			}
			::Sleep(100 * attempt);
		}
		// Only the child may hold the write end, or the reader never sees the end.
		::CloseHandle(writeEnd);
		if (!started) {
			::CloseHandle(readEnd);
			throw std::runtime_error("CreateProcessW failed with error " + std::to_string(error)
				+ (transient(error) ? " (" + std::to_string(kStartAttempts) + " attempts)" : std::string{}));
		}
		if (a_job) {
			// A system without nested jobs still runs the child, only unguarded.
			::AssignProcessToJobObject(a_job, process.hProcess);
			::ResumeThread(process.hThread);
		}
		::CloseHandle(process.hThread);
		return { process.hProcess, readEnd };
	}

	HANDLE kill_on_close_job()
	{
		static const HANDLE job = [] {
			const HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
			if (made) {
				JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
				limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
				if (!::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
					::CloseHandle(made);
					return HANDLE{ nullptr };
				}
			}
			return made;
		}();
		return job;
	}

	std::string read_all(HANDLE a_pipe)
	{
		std::string output;
		char chunk[4096];
		DWORD got = 0;
		while (::ReadFile(a_pipe, chunk, sizeof(chunk), &got, nullptr) && got > 0) {
			output.append(chunk, got);
		}
		return output;
	}
}
