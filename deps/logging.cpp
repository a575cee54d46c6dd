// spdlog's and fmt's implementation, compiled once for the whole build:
// their headers then declare it only, and a file that logs compiles in a
// fraction of the time.

#if !defined(SPDLOG_COMPILED_LIB) || defined(FMT_HEADER_ONLY)
# error "the build compiles spdlog and fmt here, not header-only"
#endif

#include <mutex>

#include <fmt/format-inl.h>

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/file_helper-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/basic_file_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>
#include <spdlog/sinks/wincolor_sink-inl.h>
#include <spdlog/spdlog-inl.h>

// What fmt's headers declare extern when it is not header-only.
FMT_BEGIN_NAMESPACE
namespace detail
{
	// An explicit instantiation emits the code here although nothing in this file calls it. Files
	// that see only the declaration leave the symbol to the linker, which fails if its line is
	// missing.
	template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
	template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
	// locale_ref keeps only an untyped pointer to the locale, so the locale must outlive it. The
	// constructor and get are the two places that know the real type.
	template FMT_API locale_ref::locale_ref(const std::locale& loc);
	template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
	// The argument does not tell the character type; the return type picks the instantiation, here
	// char and further down wchar_t.
	template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
	template FMT_API auto decimal_point_impl(locale_ref) -> char;
	template FMT_API void buffer<char>::append(const char*, const char*);
	template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
	template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
	template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
	// The wide set has no vformat_to of its own here, unlike the narrow one.
	template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);
}
FMT_END_NAMESPACE

// What spdlog's headers declare extern in its compiled mode.
template class SPDLOG_API spdlog::sinks::base_sink<std::mutex>;
// null_mutex locks nothing, for the single-threaded sinks; each sink template is needed once with
// either mutex.
template class SPDLOG_API spdlog::sinks::base_sink<spdlog::details::null_mutex>;
// Instantiating a class does not emit the members of its base template, so base_sink has its own
// lines above.
template class SPDLOG_API spdlog::sinks::basic_file_sink<std::mutex>;
template class SPDLOG_API spdlog::sinks::basic_file_sink<spdlog::details::null_mutex>;
// The log of a process without a Documents folder, and the tests, write to
// the console.
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
// console_mutex stands for one mutex shared by the console sinks, so that their lines do not mix;
// console_nullmutex is its counterpart without locking.
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_nullmutex>;
// Like the file sinks, these derive from a base instantiated separately, stdout_sink_base.
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_nullmutex>;
// Colours the Windows console through its text attributes; the stdout and stderr classes below
// derive from it and differ in the handle they pass.
template class SPDLOG_API spdlog::sinks::wincolor_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::wincolor_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::wincolor_stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::wincolor_stdout_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::wincolor_stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::wincolor_stderr_sink<spdlog::details::console_nullmutex>;
