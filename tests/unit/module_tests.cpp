/*
 * Checks how REL::Module sorts a PE image's sections into kinds, how the registry looks up
 * handles, and how product versions are read and parsed. The section tests write bare headers into
 * a SyntheticImage, which must outlive the use of its base address, and build a Module from that
 * address. The game-module tests use this program's own image and need its version resource to say
 * 1.7.23.0.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "REL/Module.h"

// The linker places this symbol at the start of the image; only its address is used.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace
{
	using REL::SectionKind;

	struct FakeSection
	{
		const char* name;  // up to 8 bytes, no terminator needed
		std::uint32_t characteristics;
		std::uint32_t virtualAddress;
		std::uint32_t virtualSize;
	};

	// A PE image's headers in memory, as far as module information reads them.
	class SyntheticImage
	{
	public:
		// Writes the header offset at 0x3C and, counted from 0x80, the section count at +6 and the
		// optional header's size at +0x14. Section headers start at 0x80 + 0x18 + 0xF0 = 0x188 by
		// default. A size above 0xF68 would push them past the buffer's end. All other bytes stay
		// zero, the signatures among them.
		explicit SyntheticImage(const std::vector<FakeSection>& a_sections, std::uint16_t a_optionalHeaderSize = 0xF0) :
			_bytes(0x1000 + a_sections.size() * sizeof(IMAGE_SECTION_HEADER))
		{
			constexpr std::int32_t ntOffset = 0x80;
			std::memcpy(_bytes.data() + 0x3C, &ntOffset, sizeof(ntOffset));
			const auto count = static_cast<std::uint16_t>(a_sections.size());
			std::memcpy(_bytes.data() + ntOffset + 6, &count, sizeof(count));
			std::memcpy(_bytes.data() + ntOffset + 0x14, &a_optionalHeaderSize, sizeof(a_optionalHeaderSize));
			auto* header = reinterpret_cast<IMAGE_SECTION_HEADER*>(_bytes.data() + ntOffset + 0x18 + a_optionalHeaderSize);
			for (const auto& section : a_sections) {
				// An 8-character name such as ".textbss" fills the field without a terminator; a
				// shorter one is padded by the buffer's zeros.
				std::memcpy(header->Name, section.name, std::min<std::size_t>(std::strlen(section.name), 8));
				header->Characteristics = section.characteristics;
				header->VirtualAddress = section.virtualAddress;
				header->Misc.VirtualSize = section.virtualSize;
				++header;
			}
		}

		[[nodiscard]] std::uint64_t base() const { return reinterpret_cast<std::uint64_t>(_bytes.data()); }

	private:
		alignas(16) std::vector<std::uint8_t> _bytes;
	};

	constexpr std::uint32_t kExec = IMAGE_SCN_MEM_EXECUTE;
	constexpr std::uint32_t kWrite = IMAGE_SCN_MEM_WRITE;
	constexpr std::uint32_t kRead = IMAGE_SCN_MEM_READ;

	void expect_section(const REL::Module& a_module, SectionKind a_kind, std::uint32_t a_rva, std::uint32_t a_size)
	{
		const auto& section = a_module.section(a_kind);
		EXPECT_EQ(section.moduleBase, a_module.base());
		EXPECT_EQ(section.address, a_module.base() + a_rva);
		EXPECT_EQ(section.size, a_size);
	}

	// A kind that no header matched is an all-zero section: even moduleBase is 0, not the module's
	// base.
	void expect_missing(const REL::Module& a_module, SectionKind a_kind)
	{
		const auto& section = a_module.section(a_kind);
		EXPECT_EQ(section.moduleBase, 0u);
		EXPECT_EQ(section.address, 0u);
		EXPECT_EQ(section.size, 0u);
	}

	TEST(ModuleSections, EachKindIsFoundByNamePrefixAndCharacteristics)
	{
		const SyntheticImage image({
			{ ".text", kExec | kRead, 0x1000, 0x500 },
			{ ".rdata", kRead, 0x2000, 0x600 },
			{ ".data", kRead | kWrite, 0x3000, 0x700 },
			{ ".pdata", kRead, 0x4000, 0x80 },
			{ ".idata", kRead, 0x5000, 0x90 },
			{ ".tls", kRead | kWrite, 0x6000, 0x10 },
			{ ".gfids", kRead, 0x7000, 0x20 },
			{ ".reloc", kRead, 0x8000, 0x30 },
		});
		const REL::Module module(image.base());
		EXPECT_EQ(module.base(), image.base());
		expect_section(module, SectionKind::text_exec, 0x1000, 0x500);
		expect_section(module, SectionKind::rdata, 0x2000, 0x600);
		expect_section(module, SectionKind::data, 0x3000, 0x700);
		expect_section(module, SectionKind::pdata, 0x4000, 0x80);
		expect_section(module, SectionKind::idata, 0x5000, 0x90);
		expect_section(module, SectionKind::tls, 0x6000, 0x10);
		expect_section(module, SectionKind::gfids, 0x7000, 0x20);
		expect_missing(module, SectionKind::text_write);
	}

	TEST(ModuleSections, ALongerNameWithExecuteCountsAsTextAndTheLaterOneWins)
	{
		// Both .text and .textbss begin with the prefix and are executable, so the second replaces
		// the first and the RVA is 0x2000. Its write flag does not make it writable text as well.
		const SyntheticImage image({
			{ ".text", kExec, 0x1000, 0x100 }, { ".textbss", kExec | kWrite, 0x2000, 0x200 },
			{ ".textro", kRead, 0x3000, 0x300 },  // neither executable nor writable: no kind
		});
		const REL::Module module(image.base());
		expect_section(module, SectionKind::text_exec, 0x2000, 0x200);
		expect_missing(module, SectionKind::text_write);
	}

	TEST(ModuleSections, AnExecutableAndWritableTextCountsAsExecutableTextOnly)
	{
		const SyntheticImage image({ { ".text", kExec | kWrite, 0x1000, 0x100 } });
		const REL::Module module(image.base());
		expect_section(module, SectionKind::text_exec, 0x1000, 0x100);
		expect_missing(module, SectionKind::text_write);
	}

	TEST(ModuleSections, AWritableTextWithoutExecuteCountsAsWritableText)
	{
		const SyntheticImage image({ { ".text", kWrite, 0x1000, 0x100 }, { ".tex", kExec, 0x2000, 0x200 } });
		const REL::Module module(image.base());
		expect_section(module, SectionKind::text_write, 0x1000, 0x100);
		expect_missing(module, SectionKind::text_exec);  // ".tex" is shorter than the prefix
	}

	TEST(ModuleSections, ANinthHeaderIsNeverExamined)
	{
		std::vector<FakeSection> sections(8, FakeSection{ ".rsrc", kRead, 0x1000, 0x10 });
		sections.push_back({ ".text", kExec, 0x9000, 0x900 });
		const SyntheticImage image(sections);
		const REL::Module module(image.base());
		expect_missing(module, SectionKind::text_exec);

		// With one filler gone, .text is the eighth header and is found, which fixes the limit at
		// exactly eight. The first image holds its own copy of the headers, so a second one is
		// built.
		sections.erase(sections.begin());
		const SyntheticImage eight(sections);
		expect_section(REL::Module(eight.base()), SectionKind::text_exec, 0x9000, 0x900);
	}

	TEST(ModuleSections, SectionHeadersFollowTheOptionalHeaderWhateverItsSize)
	{
		// With 0x40 the section header sits at 0xD8; a reader that assumed 0xF0 would look at
		// 0x188 and find zeros.
		const SyntheticImage image({ { ".text", kExec, 0x1000, 0x100 } }, 0x40);
		expect_section(REL::Module(image.base()), SectionKind::text_exec, 0x1000, 0x100);
	}

	TEST(ModuleRegistry, AHandleWithItsLowBitsSetFindsTheSameEntry)
	{
		const SyntheticImage image({ { ".data", kRead, 0x3000, 0x30 } });
		const auto* handle = reinterpret_cast<const std::uint8_t*>(image.base());
		// The registry ignores a handle's two lowest bits, which Windows sets for modules loaded
		// as data files: base + 1 to base + 3 lead to this entry, base + 4 to another. Entries are
		// compared by address, so later lookups must not move this one.
		const auto& entry = REL::Module::for_handle(handle);
		EXPECT_EQ(entry.base(), image.base());
		EXPECT_EQ(&REL::Module::for_handle(handle + 1), &entry);
		EXPECT_EQ(&REL::Module::for_handle(handle + 2), &entry);
		EXPECT_EQ(&REL::Module::for_handle(handle + 3), &entry);
		EXPECT_NE(&REL::Module::for_handle(handle + 4), &entry);
	}

	TEST(GameModule, DescribesThisProgramsOwnImage)
	{
		const auto& game = REL::game_module();
		EXPECT_EQ(game.base(), reinterpret_cast<std::uint64_t>(&__ImageBase));
		EXPECT_EQ(&game, &REL::Module::for_handle(&__ImageBase));
		EXPECT_EQ(game.version(), REL::Version(1, 7, 23, 0));

		// The code running this test lies in the executable text section.
		const auto& text = game.section(SectionKind::text_exec);
		// A function of this program serves as the sample address; the section's end is exclusive.
		const auto here = reinterpret_cast<std::uint64_t>(&expect_section);
		EXPECT_GE(here, text.address);
		EXPECT_LT(here, text.address + text.size);

		wchar_t path[MAX_PATH]{};
		::GetModuleFileNameW(nullptr, path, MAX_PATH);
		EXPECT_EQ(game.file_name(), path);
		EXPECT_EQ(REL::executable_path().size(), game.file_name().size());
	}

	TEST(GameModule, FileNameAndVersionDescribeTheExecutableWhateverTheBase)
	{
		// These headers hold neither a path nor a version, so equal answers show that both come
		// from the running executable and not from the base.
		const SyntheticImage image({});
		const REL::Module module(image.base());
		EXPECT_EQ(module.version(), REL::game_module().version());
		EXPECT_EQ(module.file_name(), REL::game_module().file_name());
	}

	TEST(ProductVersion, AFileWithoutVersionResourceHasNone)
	{
		wchar_t system[MAX_PATH]{};
		::GetSystemDirectoryW(system, MAX_PATH);
		// A file that does not exist gives no version rather than an exception.
		EXPECT_EQ(REL::read_product_version(std::wstring(system) + L"\\no-such-file.dll"), std::nullopt);
		EXPECT_EQ(REL::read_product_version(REL::game_module().file_name()), REL::Version(1, 7, 23, 0));
	}

	struct ProductVersionCase
	{
		const wchar_t* text;
		// nullopt means that the text was rejected, which differs from a version of 0.0.0.0.
		std::optional<REL::Version> expected;
	};

	class ProductVersionText : public ::testing::TestWithParam<ProductVersionCase>
	{};

	TEST_P(ProductVersionText, ParsesToItsVersionOrToNone)
	{
		const auto& [text, expected] = GetParam();
		EXPECT_EQ(REL::detail::parse_product_version(text), expected);
	}

	// The text is split at dots and the first four tokens count; missing ones are 0 and a fifth
	// does not matter, even if it is "x". A token must fit a signed 32-bit integer, of which the
	// low 16 bits are kept: 70000 - 65536 = 4464, and -1 becomes 65535. One past either limit
	// gives no version. A trailing dot adds no token, but an empty token before another, as in
	// "1..3.4", rejects the text.
	INSTANTIATE_TEST_SUITE_P(Tokens, ProductVersionText,
		::testing::Values(ProductVersionCase{ L"1.7.29", REL::Version(1, 7, 29, 0) },
			ProductVersionCase{ L"1.2.3.4.5", REL::Version(1, 2, 3, 4) }, ProductVersionCase{ L"1.2.3.4.x", REL::Version(1, 2, 3, 4) },
			ProductVersionCase{ L"70000.1.2.3", REL::Version(4464, 1, 2, 3) },
			ProductVersionCase{ L"-1.0.0.0", REL::Version(65535, 0, 0, 0) },
			ProductVersionCase{ L" +7.2beta.3 .4", REL::Version(7, 2, 3, 4) },
			ProductVersionCase{ L"2147483647.0", REL::Version(0xFFFF, 0, 0, 0) },
			ProductVersionCase{ L"-2147483648", REL::Version(0, 0, 0, 0) }, ProductVersionCase{ L"1.7.", REL::Version(1, 7, 0, 0) },
			ProductVersionCase{ L"", REL::Version(0, 0, 0, 0) }, ProductVersionCase{ L"1..3.4", std::nullopt },
			ProductVersionCase{ L".1", std::nullopt }, ProductVersionCase{ L"v1.2", std::nullopt },
			ProductVersionCase{ L"1.-", std::nullopt }, ProductVersionCase{ L"2147483648.0", std::nullopt },
			ProductVersionCase{ L"-2147483649", std::nullopt }, ProductVersionCase{ L"99999999999999999999", std::nullopt }));

	TEST(ProductVersionToken, AcceptsSpaceAndSignAndStopsAtTheFirstOtherCharacter)
	{
		EXPECT_EQ(REL::detail::parse_version_token(L"  42"), 42);
		// The token keeps its sign here; the cut to 16 bits belongs to parse_product_version.
		EXPECT_EQ(REL::detail::parse_version_token(L"-3x"), -3);
		EXPECT_EQ(REL::detail::parse_version_token(L"+0"), 0);
		EXPECT_EQ(REL::detail::parse_version_token(L"4 2"), 4);
		// Without a digit the result is nullopt, not 0, and in "- 1" the digit does not directly
		// follow the sign.
		EXPECT_EQ(REL::detail::parse_version_token(L"+"), std::nullopt);
		EXPECT_EQ(REL::detail::parse_version_token(L" "), std::nullopt);
		EXPECT_EQ(REL::detail::parse_version_token(L"- 1"), std::nullopt);
	}
}
