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
	// standard error goes with its output or stays ours. A start that Wine
	// refuses for want of resources (seen under load) is tried again a few
	// times. With a_job the child is put into that job before it runs a single
	// instruction. Throws std::runtime_error when the pipe or the process
	// cannot be made.
	Child start_child(std::wstring a_commandLine, const std::filesystem::path& a_directory, DWORD a_creationFlags, bool a_errorToPipe,
		HANDLE a_job = nullptr);

	// A job that ends every process in it when its last handle closes, which
	// the system does when this process ends in any way: a child must never
	// outlive the program that started it. Null if the system has none.
	HANDLE kill_on_close_job();

	// Everything the pipe gives until every writer has closed it.
	std::string read_all(HANDLE a_pipe);
}
