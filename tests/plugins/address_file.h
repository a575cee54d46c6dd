#pragma once

// What a plugin of its own needs to find the game's code: the running
// game's version and platform, the address library file's name and a
// reader of its records, and the shared offset table's name. Written from
// the file's published format and the table's protocol, on purpose without
// the framework's code.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace plugin
{
	struct Entry
	{
		std::uint64_t id;
		std::uint64_t offset;
	};
	static_assert(sizeof(Entry) == 16, "the shared table's entry");

	// The executable's product version, "1.7.23.0", as dashed parts.
	inline std::wstring game_version_dashed()
	{
		wchar_t path[MAX_PATH]{};
		::GetModuleFileNameW(nullptr, path, MAX_PATH);
		DWORD ignored = 0;
		const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
		std::vector<std::uint8_t> block(size);
		void* text = nullptr;
		UINT length = 0;
		if (size == 0 || !::GetFileVersionInfoW(path, 0, size, block.data())
			|| !::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", &text, &length) || length == 0) {
			return {};
		}
		std::wstring version(static_cast<const wchar_t*>(text), length - 1);
		std::replace(version.begin(), version.end(), L'.', L'-');
		return version;
	}

	inline bool on_steam() { return ::GetModuleHandleW(L"steam_api64") != nullptr; }

	inline std::wstring address_file_name()
	{
		return L"Data\\SFSE\\Plugins\\versionlib-" + game_version_dashed() + (on_steam() ? L"" : L"-1") + L".bin";
	}

	// Format 2, the game version, the platform's number.
	inline std::wstring table_name() { return L"REL-Offsets-v2-" + game_version_dashed() + (on_steam() ? L"-0" : L"-1"); }

	struct AddressFile
	{
		std::uint32_t count{};
		std::vector<Entry> entries;  // in file order
	};

	// The whole file: format 2, four version parts, a name, the pointer
	// size, the count, then packed records (a type byte, the identifier's
	// operand, the offset's). Nothing when it cannot be read or decoded.
	inline std::optional<AddressFile> read_address_file()
	{
		const HANDLE file = ::CreateFileW(address_file_name().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (file == INVALID_HANDLE_VALUE) {
			return std::nullopt;
		}
		std::vector<std::uint8_t> bytes;
		std::uint8_t chunk[65536];
		DWORD got = 0;
		while (::ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) {
			bytes.insert(bytes.end(), chunk, chunk + got);
		}
		::CloseHandle(file);

		std::size_t at = 0;
		bool short_read = false;
		auto take = [&](std::size_t a_count) {
			std::uint64_t value = 0;
			if (at > bytes.size() || bytes.size() - at < a_count) {
				short_read = true;
				return value;
			}
			std::memcpy(&value, bytes.data() + at, a_count);
			at += a_count;
			return value;
		};
		if (take(4) != 2) {
			return std::nullopt;
		}
		at += 16;  // the version parts
		at += take(4);
		const auto pointerSize = take(4);
		AddressFile result;
		result.count = static_cast<std::uint32_t>(take(4));
		// Each code: its operand's size and whether it adds to, takes from
		// or replaces the value before.
		auto apply = [&](unsigned a_code, std::uint64_t a_prior) -> std::uint64_t {
			switch (a_code) {
			case 0: return take(8);
			case 1: return a_prior + 1;
			case 2: return a_prior + take(1);
			case 3: return a_prior - take(1);
			case 4: return a_prior + take(2);
			case 5: return a_prior - take(2);
			case 6: return take(2);
			default: return take(4);
			}
		};
		std::uint64_t id = 0;
		std::uint64_t offset = 0;
		for (std::uint32_t i = 0; i < result.count && !short_read; ++i) {
			const auto type = static_cast<unsigned>(take(1));
			if (type & 0x08) {
				return std::nullopt;
			}
			id = apply(type & 7, id);
			const bool scaled = (type & 0x80) != 0;
			if (scaled && pointerSize == 0) {
				return std::nullopt;
			}
			offset = apply((type >> 4) & 7, scaled ? offset / pointerSize : offset);
			if (scaled) {
				offset *= pointerSize;
			}
			result.entries.push_back({ id, offset });
		}
		if (short_read) {
			return std::nullopt;
		}
		return result;
	}

	// The game's address of an identifier the file lists, or 0.
	inline std::uintptr_t address_of(const AddressFile& a_file, std::uint64_t a_id)
	{
		for (const auto& entry : a_file.entries) {
			if (entry.id == a_id) {
				return reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr)) + entry.offset;
			}
		}
		return 0;
	}
}
