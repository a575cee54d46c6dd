#include "child_process.h"

#include <stdexcept>

namespace tools
{
	Child start_child(std::wstring a_commandLine, const std::filesystem::path& a_directory, DWORD a_creationFlags, bool a_errorToPipe)
	{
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
		PROCESS_INFORMATION process{};
		const BOOL started = ::CreateProcessW(nullptr, a_commandLine.data(), nullptr, nullptr, TRUE, a_creationFlags, nullptr,
			a_directory.c_str(), &startup, &process);
		const DWORD error = ::GetLastError();
		// Only the child may hold the write end, or the reader never sees the end.
		::CloseHandle(writeEnd);
		if (!started) {
			::CloseHandle(readEnd);
			throw std::runtime_error("CreateProcessW failed with error " + std::to_string(error));
		}
		::CloseHandle(process.hThread);
		return { process.hProcess, readEnd };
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
