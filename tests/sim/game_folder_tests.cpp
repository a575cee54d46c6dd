// The game installed in folders as players have them: names outside plain
// ASCII and paths longer than 260 characters. The simulator and the DLL are
// copied into the folder, so that the executable's own path holds it.

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace
{
	using test::Scenario;

	struct FolderCase
	{
		const char* name;
		std::wstring folder;
		std::size_t minimumPath;  // nested until the game folder's path is longer
	};

	void PrintTo(const FolderCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	// Windows' file calls with the long-path prefix: the test's own runtime
	// must not be what limits the depth.
	std::wstring long_form(const std::filesystem::path& a_path) { return L"\\\\?\\" + a_path.wstring(); }

	void make_folders(const std::filesystem::path& a_path)
	{
		std::filesystem::path partial;
		for (const auto& part : a_path) {
			partial /= part;
			if (partial.has_relative_path()) {
				::CreateDirectoryW(long_form(partial).c_str(), nullptr);
			}
		}
	}

	// The runtime's remove_all stops at 260 characters.
	void remove_tree(const std::wstring& a_long)
	{
		WIN32_FIND_DATAW entry{};
		const HANDLE search = ::FindFirstFileW((a_long + L"\\*").c_str(), &entry);
		if (search != INVALID_HANDLE_VALUE) {
			do {
				const std::wstring name = entry.cFileName;
				if (name == L"." || name == L"..") {
					continue;
				}
				const auto path = a_long + L"\\" + name;
				if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
					remove_tree(path);
				} else {
					::DeleteFileW(path.c_str());
				}
			} while (::FindNextFileW(search, &entry));
			::FindClose(search);
		}
		::RemoveDirectoryW(a_long.c_str());
	}

	void copy_into(const std::filesystem::path& a_from, const std::filesystem::path& a_to)
	{
		ASSERT_TRUE(::CopyFileW(a_from.c_str(), long_form(a_to).c_str(), FALSE)) << "error " << ::GetLastError();
	}

	class GameFolders : public ::testing::TestWithParam<FolderCase>
	{};

	TEST_P(GameFolders, StartPatchAndTurnTheQuickSaveIntoAFullSave)
	{
		const auto& c = GetParam();
		Scenario scenario;
		auto game = scenario.dir() / c.folder;
		while (game.wstring().size() <= c.minimumPath) {
			game /= c.folder;
		}
		// The next run's fresh folder cannot remove a tree this deep itself.
		struct Cleanup
		{
			std::filesystem::path top;
			~Cleanup() { remove_tree(long_form(top)); }
		} cleanup{ scenario.dir() / c.folder };
		const auto plugins = game / L"Data" / L"SFSE" / L"Plugins";
		make_folders(plugins);
		// Wine starts no executable whose path is 260 characters or longer
		// (CreateProcessW gives error 3, even in the long form), so a deep
		// game folder is the current folder and holds the DLL and its files,
		// and the simulator runs from the build.
		const bool exeInFolder = c.minimumPath == 0;
		if (exeInFolder) {
			copy_into(test::simulator_exe(), game / L"tervane-sim.exe");
		}
		copy_into(test::plugin_dll(), plugins / L"Tervane.dll");
		const std::string ini = "[General]\nbAutosaveMode=0\n";
		const HANDLE file
			= ::CreateFileW(long_form(plugins / L"Tervane.ini").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
		ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
		DWORD written = 0;
		::WriteFile(file, ini.data(), static_cast<DWORD>(ini.size()), &written, nullptr);
		::CloseHandle(file);

		if (exeInFolder) {
			scenario.simulator = game / L"tervane-sim.exe";
		}
		const auto r = scenario.run({ L"--directory=" + game.wstring(), L"--dump-sites", L"--quicksave=0x2A" }, plugins / L"Tervane.dll");
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_FALSE(r.box) << r.box->text;
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_EQ(r.messages('I'),
			(std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted, "the save patches are written: a quick save makes a full save",
				"quick save made a full save" }))
			<< r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
		EXPECT_EQ(r.count_output("after: E8 "), 2u) << r.dump();
		EXPECT_TRUE(r.printed("after: 90 90 90 90 90 90 90 90 90 ")) << r.dump();
		EXPECT_TRUE(r.printed("quicksave(0x2A) -> 147915(0x2A, 0x0, -1, 0x0) = 0x1479150000000003")) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Names, GameFolders,
		::testing::Values(FolderCase{ "French", L"Jeux vid\u00E9o", 0 }, FolderCase{ "Cyrillic", L"\u0418\u0433\u0440\u044B", 0 },
			FolderCase{ "Japanese", L"\u30B9\u30BF\u30FC\u30D5\u30A3\u30FC\u30EB\u30C9", 0 }, FolderCase{ "Emoji", L"Games \U0001F680", 0 },
			FolderCase{ "Deep", L"SteamLibrary steamapps common Starfield", 300 }));
}
