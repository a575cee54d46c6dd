// What a host, a player's system and a packager see of the built DLL itself.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "support/scenario.h"
#include "tools/pe.h"

namespace
{
	class BuiltDll : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Mapped without running it or resolving its imports.
			module = ::LoadLibraryExW(test::plugin_dll().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
			ASSERT_NE(module, nullptr) << "cannot map " << test::narrow(test::plugin_dll().wstring());
		}
		void TearDown() override
		{
			if (module) {
				::FreeLibrary(module);
			}
		}

		template <class T>
		T read(const std::uint8_t* a_base, std::size_t a_offset)
		{
			T value{};
			std::memcpy(&value, a_base + a_offset, sizeof(T));
			return value;
		}

		HMODULE module{ nullptr };
	};

	TEST_F(BuiltDll, ExportsExactlyTheRecordAndTheLoadFunction)
	{
		auto names = tools::pe::exported_names(module);
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, (std::vector<std::string>{ "SFSEPlugin_Load", "SFSEPlugin_Version" }));
	}

	TEST_F(BuiltDll, RecordHoldsFormatVersionNamesAndHostWordsWithZeroFill)
	{
		const auto* record = reinterpret_cast<const std::uint8_t*>(::GetProcAddress(module, "SFSEPlugin_Version"));
		ASSERT_NE(record, nullptr);
		EXPECT_EQ(read<std::uint32_t>(record, 0x000), 1u);
		EXPECT_EQ(read<std::uint32_t>(record, 0x004), 0x04000000u);
		EXPECT_EQ(read<std::uint32_t>(record, 0x208), 2u);
		EXPECT_EQ(read<std::uint32_t>(record, 0x20C), 1u);

		const struct
		{
			std::size_t offset;
			std::string text;
		} fields[] = { { 0x008, "Tervane" }, { 0x108, "Kovrith" } };
		for (const auto& field : fields) {
			EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + field.offset), field.text.size()), field.text);
			for (std::size_t i = field.text.size(); i < 256; ++i) {
				ASSERT_EQ(record[field.offset + i], 0) << "byte " << i << " of the field at " << field.offset;
			}
		}
		for (std::size_t i = 0x210; i < 0x260; ++i) {
			ASSERT_EQ(record[i], 0) << "byte 0x" << std::hex << i;
		}
	}

	TEST_F(BuiltDll, ImportsOnlyWindowsSystemDlls)
	{
		// The compiler's runtimes are linked in: none of their DLLs may be needed.
		const std::vector<std::string> system
			= { "kernel32.dll", "user32.dll", "shell32.dll", "ole32.dll", "version.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll" };
		const auto imports = tools::pe::imported_dlls(module);
		ASSERT_FALSE(imports.empty());
		for (auto name : imports) {
			std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
			EXPECT_NE(std::find(system.begin(), system.end(), name), system.end()) << name << " is not a Windows system DLL";
		}
	}

	// Each DLL in the import table costs every load of the plugin, as the game
	// loads it: those that only start-up or later needs (shell32, ole32,
	// version) are looked up when used. user32 stays for the report's box.
	TEST_F(BuiltDll, ImportsOnlyTheDllsItsLoadNeeds)
	{
		auto imports = tools::pe::imported_dlls(module);
		for (auto& name : imports) {
			std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
		}
		std::sort(imports.begin(), imports.end());
		const std::vector<std::string> expected = { "kernel32.dll", "msvcrt.dll", "user32.dll" };
		EXPECT_EQ(imports, expected);
	}

	// Wine maps a section from the file only where it lies on a page boundary
	// there as in memory; any other section it copies in on every load.
	TEST_F(BuiltDll, EverySectionLiesOnAPageInTheFileAsInMemory)
	{
		const auto* nt = tools::pe::nt_headers(module);
		EXPECT_EQ(nt->OptionalHeader.FileAlignment, nt->OptionalHeader.SectionAlignment);
		EXPECT_EQ(nt->OptionalHeader.SectionAlignment % 4096, 0u);
		const auto* section = IMAGE_FIRST_SECTION(nt);
		ASSERT_GT(nt->FileHeader.NumberOfSections, 0);
		for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
			const std::string name(reinterpret_cast<const char*>(section->Name), strnlen(reinterpret_cast<const char*>(section->Name), 8));
			EXPECT_EQ(section->PointerToRawData % 4096, 0u) << name;
			EXPECT_EQ(section->VirtualAddress % 4096, 0u) << name;
		}
	}

	TEST(BuiltDllResource, VersionResourceAgreesWithTheRecord)
	{
		const auto path = test::plugin_dll().wstring();
		DWORD ignored = 0;
		const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
		ASSERT_GT(size, 0u);
		std::vector<std::uint8_t> data(size);
		ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, data.data()));

		VS_FIXEDFILEINFO* fixed = nullptr;
		UINT length = 0;
		ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
		EXPECT_EQ(fixed->dwFileVersionMS, 0x00040000u);
		EXPECT_EQ(fixed->dwFileVersionLS, 0u);
		EXPECT_EQ(fixed->dwProductVersionMS, 0x00040000u);
		EXPECT_EQ(fixed->dwProductVersionLS, 0u);

		const struct
		{
			const wchar_t* key;
			const wchar_t* value;
		} strings[] = {
			{ L"\\StringFileInfo\\040904B0\\InternalName", L"Tervane" },
			{ L"\\StringFileInfo\\040904B0\\ProductName", L"Tervane" },
			{ L"\\StringFileInfo\\040904B0\\ProductVersion", L"4.0.0.0" },
			{ L"\\StringFileInfo\\040904B0\\FileVersion", L"4.0.0.0" },
		};
		for (const auto& entry : strings) {
			wchar_t* text = nullptr;
			ASSERT_TRUE(::VerQueryValueW(data.data(), entry.key, reinterpret_cast<void**>(&text), &length)) << test::narrow(entry.key);
			EXPECT_EQ(std::wstring(text), entry.value) << test::narrow(entry.key);
		}
	}

	TEST(BuiltDllContent, HoldsNoPathOfTheBuildMachine)
	{
		std::ifstream in(test::plugin_dll(), std::ios::binary);
		const std::string bytes{ std::istreambuf_iterator<char>(in), {} };
		ASSERT_FALSE(bytes.empty());
		// bin_dir() is <build>\bin, which Wine shows as Z:\<linux path>.
		auto build = test::narrow(test::bin_dir().parent_path().wstring());
		ASSERT_GT(build.size(), 3u);
		std::replace(build.begin(), build.end(), '\\', '/');
		const std::string linuxBuild = build.substr(2);  // drop the drive
		const std::string source = linuxBuild.substr(0, linuxBuild.rfind("/build/"));
		ASSERT_FALSE(source.empty());
		EXPECT_EQ(bytes.find(source + "/src"), std::string::npos) << source;
		EXPECT_EQ(bytes.find(source + "/include"), std::string::npos) << source;
		EXPECT_EQ(bytes.find(linuxBuild), std::string::npos) << linuxBuild;
		// The source locations that reports show are relative to the tree.
		EXPECT_NE(bytes.find("src/SFSE/API.cpp"), std::string::npos);
	}
}
