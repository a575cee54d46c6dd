// A crash report or a debugger on Windows names the plugin's functions and
// source lines through dbghelp, from Tervane.pdb beside the DLL. Wine's
// dbghelp also reads DWARF, which Windows' does not: so the module must load
// as a PDB, and without the PDB no internal name may resolve.

#include <windows.h>

#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scenario.h"

namespace
{
	namespace fs = std::filesystem;

	// What the PDB must say of each function, and where the tests find its
	// definition in the source copied beside them.
	struct Function
	{
		const wchar_t* name;
		const char* file;        // as dbghelp gives it: relative to the tree
		const char* definition;  // the text of the line that opens the definition
	};
	constexpr Function kExport{ L"SFSEPlugin_Load", "src\\main.cpp", "bool SFSEPlugin_Load(const SFSE::LoadInterface* a_sfse)" };
	constexpr Function kInternal[] = {
		{ L"RedirectedSave", "src\\Hooks.cpp", "std::uint64_t RedirectedSave(std::uint64_t a_arg) noexcept" },
		{ L"MessageListener", "src\\Hooks.cpp", "void MessageListener(SFSE::MessagingInterface::Message* a_msg) noexcept" },
		{ L"REL::ID::address", "src\\REL\\ID.windows.cpp", "std::uintptr_t ID::address() const" },
	};

	std::string narrow(const std::wstring& a_text)
	{
		std::string out;
		for (const wchar_t c : a_text) {
			out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
		}
		return out;
	}

	// The lines of a definition: the one holding its text, its opening brace
	// (where the compiler places the function's first instruction) and the
	// closing brace at the same indentation.
	struct LineRange
	{
		unsigned first{};
		unsigned open{};
		unsigned last{};
	};
	LineRange definition_lines(const Function& a_function)
	{
		std::string relative = a_function.file;
		for (auto& c : relative) {
			if (c == '\\') {
				c = '/';
			}
		}
		std::ifstream in(test::bin_dir() / L"symbols" / relative);
		if (!in) {
			throw std::runtime_error("no copy of " + relative + " beside the tests");
		}
		LineRange range;
		std::string indent;
		std::string line;
		for (unsigned number = 1; std::getline(in, line); ++number) {
			if (range.first == 0) {
				if (line.find(a_function.definition) != std::string::npos && line.back() != ';') {
					range.first = number;
					indent = line.substr(0, line.find_first_not_of('\t'));
				}
			} else if (range.open == 0 && line == indent + "{") {
				range.open = number;
			} else if (range.open != 0 && line == indent + "}") {
				range.last = number;
				return range;
			}
		}
		throw std::runtime_error("no definition of " + narrow(a_function.name) + " in " + relative);
	}

	struct Resolved
	{
		std::string name;
		DWORD64 address{};
		DWORD64 displacement{};
		ULONG size{};
	};
	struct SourceLine
	{
		std::string file;
		unsigned line{};
	};

	// One dbghelp session on the loaded DLL, searching the plugins folder only.
	class Session
	{
	public:
		Session(const fs::path& a_plugins, HMODULE a_module) :
			_process(::GetCurrentProcess())
		{
			::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
			if (!::SymInitializeW(_process, a_plugins.c_str(), FALSE)) {
				throw std::runtime_error("SymInitializeW failed: " + std::to_string(::GetLastError()));
			}
			const auto base = reinterpret_cast<DWORD64>(a_module);
			const auto dll = (a_plugins / L"Tervane.dll").wstring();
			if (::SymLoadModuleExW(_process, nullptr, dll.c_str(), nullptr, base, image_size(a_module), nullptr, 0) != base) {
				const auto error = ::GetLastError();
				::SymCleanup(_process);
				throw std::runtime_error("SymLoadModuleExW failed: " + std::to_string(error));
			}
			_base = base;
		}
		~Session() { ::SymCleanup(_process); }
		Session(const Session&) = delete;
		Session& operator=(const Session&) = delete;

		static DWORD image_size(HMODULE a_module)
		{
			const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(a_module);
			const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const std::byte*>(a_module) + dos->e_lfanew);
			return nt->OptionalHeader.SizeOfImage;
		}

		[[nodiscard]] IMAGEHLP_MODULEW64 module() const
		{
			IMAGEHLP_MODULEW64 info{};
			info.SizeOfStruct = sizeof(info);
			if (!::SymGetModuleInfoW64(_process, _base, &info)) {
				throw std::runtime_error("SymGetModuleInfoW64 failed: " + std::to_string(::GetLastError()));
			}
			return info;
		}

		[[nodiscard]] std::optional<Resolved> at(DWORD64 a_address) const
		{
			Storage symbol;
			DWORD64 displacement = 0;
			if (!::SymFromAddrW(_process, a_address, &displacement, &symbol.info)) {
				return std::nullopt;
			}
			return Resolved{ narrow(symbol.info.Name), symbol.info.Address, displacement, symbol.info.Size };
		}

		[[nodiscard]] std::optional<Resolved> named(const wchar_t* a_name) const
		{
			Storage symbol;
			if (!::SymFromNameW(_process, a_name, &symbol.info)) {
				return std::nullopt;
			}
			return Resolved{ narrow(symbol.info.Name), symbol.info.Address, 0, symbol.info.Size };
		}

		[[nodiscard]] std::optional<SourceLine> line_at(DWORD64 a_address) const
		{
			IMAGEHLP_LINEW64 line{};
			line.SizeOfStruct = sizeof(line);
			DWORD displacement = 0;
			if (!::SymGetLineFromAddrW64(_process, a_address, &displacement, &line)) {
				return std::nullopt;
			}
			return SourceLine{ narrow(line.FileName), line.LineNumber };
		}

	private:
		struct Storage
		{
			Storage()
			{
				info.SizeOfStruct = sizeof(SYMBOL_INFOW);
				info.MaxNameLen = kNameLength;
			}
			static constexpr ULONG kNameLength = 1024;
			SYMBOL_INFOW info{};
			wchar_t rest[kNameLength]{};
		};

		HANDLE _process;
		DWORD64 _base{};
	};

	// Tervane.dll loaded from a plugins folder of a fresh game folder, with
	// Tervane.pdb beside it; the working folder and the symbol path hold no
	// other copy of the PDB.
	class Symbols : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			wchar_t temp[MAX_PATH + 1];
			::GetTempPathW(MAX_PATH + 1, temp);
			_game = fs::path(temp) / L"tervane-symbols" / std::to_wstring(::GetCurrentProcessId());
			fs::remove_all(_game);
			_plugins = _game / L"Data\\SFSE\\Plugins";
			fs::create_directories(_plugins);
			for (const auto* file : { L"Tervane.dll", L"Tervane.pdb" }) {
				fs::copy_file(test::bin_dir() / file, _plugins / file);
			}
			ASSERT_TRUE(::SetCurrentDirectoryW(_game.c_str()));
			::SetEnvironmentVariableW(L"_NT_SYMBOL_PATH", nullptr);
			::SetEnvironmentVariableW(L"_NT_ALT_SYMBOL_PATH", nullptr);
			_module = ::LoadLibraryW((_plugins / L"Tervane.dll").c_str());
			ASSERT_NE(_module, nullptr) << "LoadLibraryW failed: " << ::GetLastError();
		}

		void TearDown() override
		{
			if (_module) {
				::FreeLibrary(_module);
			}
			::SetCurrentDirectoryW(test::bin_dir().c_str());
			std::error_code ignored;
			fs::remove_all(_game, ignored);
		}

		// Wine's dbghelp reads a source name as a Unix path and gives a
		// relative one below the working folder; Windows' gives it as the PDB
		// holds it. Either way the name must be the tree's relative one.
		[[nodiscard]] std::string in_tree(const std::string& a_file) const
		{
			const auto prefix = narrow(_game.wstring()) + "\\";
			return a_file.starts_with(prefix) ? a_file.substr(prefix.size()) : a_file;
		}

		[[nodiscard]] DWORD64 base() const { return reinterpret_cast<DWORD64>(_module); }
		[[nodiscard]] DWORD64 export_address() const
		{
			return reinterpret_cast<DWORD64>(::GetProcAddress(_module, "SFSEPlugin_Load"));
		}

		// Bounds of the DLL's code section as its section table gives it.
		[[nodiscard]] std::pair<DWORD64, DWORD64> code_section() const
		{
			const auto* bytes = reinterpret_cast<const std::byte*>(_module);
			const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes + reinterpret_cast<const IMAGE_DOS_HEADER*>(_module)->e_lfanew);
			const auto* section = IMAGE_FIRST_SECTION(nt);
			for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
				if (std::string(reinterpret_cast<const char*>(section->Name), 5) == ".text") {
					return { base() + section->VirtualAddress, base() + section->VirtualAddress + section->Misc.VirtualSize };
				}
			}
			throw std::runtime_error("the DLL has no .text section");
		}

		// An address in the middle of each internal function, as the PDB
		// places it (RVA), checked to lie inside the DLL's code.
		[[nodiscard]] std::vector<DWORD64> middles() const
		{
			const Session session(_plugins, _module);
			const auto [codeBegin, codeEnd] = code_section();
			std::vector<DWORD64> rvas;
			for (const auto& function : kInternal) {
				const auto symbol = session.named(function.name);
				if (!symbol) {
					throw std::runtime_error("the PDB does not name " + narrow(function.name));
				}
				if (symbol->size < 2 || symbol->address < codeBegin || symbol->address + symbol->size > codeEnd) {
					throw std::runtime_error(narrow(function.name) + " lies outside the DLL's code");
				}
				rvas.push_back(symbol->address + symbol->size / 2 - base());
			}
			return rvas;
		}

		fs::path _game;
		fs::path _plugins;
		HMODULE _module{};
	};

	TEST_F(Symbols, TheModuleLoadsAsThePdbBesideTheDll)
	{
		const Session session(_plugins, _module);
		const auto info = session.module();
		EXPECT_EQ(info.SymType, SymPdb);
		EXPECT_TRUE(info.LineNumbers);
		EXPECT_EQ(fs::path(info.LoadedPdbName).filename(), L"Tervane.pdb") << narrow(info.LoadedPdbName);
	}

	// The export's address comes from the export table, not from the PDB:
	// the PDB's name, its own address for that name and the line agree.
	TEST_F(Symbols, TheExportResolvesToItsNameAndDefinitionLine)
	{
		const Session session(_plugins, _module);
		const auto address = export_address();
		ASSERT_NE(address, 0u);
		const auto symbol = session.at(address);
		ASSERT_TRUE(symbol);
		EXPECT_EQ(symbol->name, "SFSEPlugin_Load");
		EXPECT_EQ(symbol->displacement, 0u);
		const auto named = session.named(kExport.name);
		ASSERT_TRUE(named);
		EXPECT_EQ(named->address, address);
		const auto line = session.line_at(address);
		ASSERT_TRUE(line);
		EXPECT_EQ(in_tree(line->file), kExport.file);
		EXPECT_EQ(line->line, definition_lines(kExport).open);
	}

	// An address in the middle of each function resolves to its name, to its
	// source file and to a line of its body; its first byte to the line of
	// its opening brace.
	TEST_F(Symbols, AddressesInsideInternalFunctionsResolveToTheirNamesFilesAndLines)
	{
		const auto rvas = middles();
		const Session session(_plugins, _module);
		for (std::size_t i = 0; i < std::size(kInternal); ++i) {
			const auto& function = kInternal[i];
			SCOPED_TRACE(narrow(function.name));
			const auto lines = definition_lines(function);
			const auto address = base() + rvas[i];
			const auto symbol = session.at(address);
			ASSERT_TRUE(symbol);
			EXPECT_EQ(symbol->name, narrow(function.name));
			EXPECT_GT(symbol->displacement, 0u);
			EXPECT_EQ(symbol->address + symbol->displacement, address);
			const auto line = session.line_at(address);
			ASSERT_TRUE(line);
			EXPECT_EQ(in_tree(line->file), function.file);
			EXPECT_GT(line->line, lines.open);
			EXPECT_LE(line->line, lines.last);
			const auto entry = session.line_at(symbol->address);
			ASSERT_TRUE(entry);
			EXPECT_EQ(entry->line, lines.open);
		}
	}

	// With the PDB gone the same session still reads the DLL (the export
	// resolves from its export table), but the addresses inside the
	// functions name none of them and have no line.
	TEST_F(Symbols, WithoutThePdbNoInternalNameResolves)
	{
		const auto rvas = middles();
		ASSERT_TRUE(fs::remove(_plugins / L"Tervane.pdb"));
		const Session session(_plugins, _module);
		EXPECT_NE(session.module().SymType, SymPdb);
		const auto exported = session.at(export_address());
		ASSERT_TRUE(exported);
		EXPECT_EQ(exported->name, "SFSEPlugin_Load");
		EXPECT_FALSE(session.line_at(export_address()));
		for (std::size_t i = 0; i < std::size(kInternal); ++i) {
			SCOPED_TRACE(narrow(kInternal[i].name));
			const auto symbol = session.at(base() + rvas[i]);
			for (const auto& function : kInternal) {
				EXPECT_FALSE(symbol && symbol->name.find(narrow(function.name)) != std::string::npos) << symbol->name;
			}
			EXPECT_FALSE(session.named(kInternal[i].name));
			EXPECT_FALSE(session.line_at(base() + rvas[i]));
		}
	}
}
