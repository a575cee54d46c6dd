/*
 * Hands out the bytes of an address library from a source, or from a block of memory when there is
 * no source. Reads are served from the span between _next and _end; once it is empty, read_some
 * asks the source directly until _readAhead is set, and goes through refill's buffer from then on.
 * Data that ends early makes read, skip and require throw by way of fail, while read_some and seek
 * report it by their result.
 */
#include <algorithm>
#include <system_error>

#include "REL/AddressLibrary.h"

namespace REL::database
{
	istream_t::istream_t(std::unique_ptr<source_t> a_source) noexcept :
		_source(std::move(a_source))
	{}

	istream_t::~istream_t() = default;

	void istream_t::read(void* a_out, std::size_t a_count)
	{
		const auto available = static_cast<std::size_t>(_end - _next);
		if (available >= a_count) {
			std::memcpy(a_out, _next, a_count);
			_next += a_count;
		} else {
			read_slow(a_out, a_count);
		}
	}

	std::size_t istream_t::read_some(void* a_out, std::size_t a_count)
	{
		auto* out = static_cast<std::byte*>(a_out);
		std::size_t done = 0;
		// The source may give less than asked, so this goes on until the count is met or a read
		// yields nothing; a short result therefore means the end.
		while (done < a_count) {
			if (_next == _end) {
				if (_source && !_readAhead) {
					// Straight from the file, exactly what is asked.
					const auto got = _source->read_some(out + done, a_count - done);
					if (got == 0) {
						break;
					}
					_taken += got;
					done += got;
					continue;
				}
				if (!refill()) {
					break;
				}
			}
			const auto chunk = std::min(a_count - done, static_cast<std::size_t>(_end - _next));
			std::memcpy(out + done, _next, chunk);
			_next += chunk;
			done += chunk;
		}
		return done;
	}

	void istream_t::read_slow(void* a_out, std::size_t a_count)
	{
		if (read_some(a_out, a_count) != a_count) {
			fail();
		}
	}

	void istream_t::skip(std::uint64_t a_count)
	{
		std::byte scratch[4096];
		while (a_count > 0) {
			const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(a_count, sizeof(scratch)));
			read(scratch, chunk);
			a_count -= chunk;
		}
	}

	void istream_t::require(std::uint64_t a_count)
	{
		std::uint64_t available = static_cast<std::size_t>(_end - _next);
		if (available >= a_count) {
			return;
		}
		if (_source) {
			const auto left = _source->left();
			// An unknown remainder passes, which leaves a short file to the reads that follow.
			if (!left) {
				return;
			}
			available += *left;
		}
		if (available < a_count) {
			fail();
		}
	}

	bool istream_t::refill()
	{
		if (!_source) {
			return false;
		}
		if (!_buffer) {
			_buffer = std::make_unique_for_overwrite<std::byte[]>(kBufferSize);
		}
		const auto got = _source->read_some(_buffer.get(), kBufferSize);
		if (got == 0) {
			return false;
		}
		_taken += got;
		_next = _buffer.get();
		_end = _next + got;
		return true;
	}

	bool istream_t::seek(std::uint64_t a_position)
	{
		if (!_source) {
			if (a_position > static_cast<std::uint64_t>(_end - _begin)) {
				return false;
			}
			_next = _begin + a_position;
			return true;
		}
		if (!_source->seek(a_position)) {
			return false;
		}
		_taken = a_position;
		// The buffered bytes belong to the old position; an empty span makes the next read ask the
		// source again.
		_next = _end = nullptr;
		return true;
	}

	void istream_t::fail() { throw std::ios_base::failure("address library file ends early", std::io_errc::stream); }

	void istream_t::close() noexcept
	{
		_source.reset();
		_begin = _next = _end = nullptr;
		_taken = 0;
	}
}
