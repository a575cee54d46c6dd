#pragma once

#include <filesystem>
#include <string>

#include <windows.h>

namespace tools
{
	// A started child whose standard output (and, if asked, standard error)
	// arrives on a pipe. The caller closes both handles.
	struct Child
	{
		HANDLE process{ nullptr };
		HANDLE output{ nullptr };
	};

	// Starts a_commandLine in a_directory; its standard input is ours, and its
	// standard error goes with its output or stays ours. Throws
	// std::runtime_error when the pipe or the process cannot be made.
	Child start_child(std::wstring a_commandLine, const std::filesystem::path& a_directory, DWORD a_creationFlags, bool a_errorToPipe);

	// Everything the pipe gives until every writer has closed it.
	std::string read_all(HANDLE a_pipe);
}
