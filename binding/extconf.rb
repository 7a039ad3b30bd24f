# Makes the Makefile that `gem install` runs: the extension vorb.so from the
# binding's sources and the engine's, the same engine sources CMake builds.
require "mkmf"
require_relative "../cmake/engine_sources"

store = File.expand_path("../store", __dir__)
engine = VorbSources.engine(store)
binding = Dir.glob("*.cc", base: __dir__).sort
abort "no binding sources in #{__dir__}" if binding.empty?

$srcs = engine.map { |f| File.join(store, f) } + binding.map { |f| File.join(__dir__, f) }
$VPATH << store
$INCFLAGS << " -I#{store}"
# Ruby unwinds by longjmp, so C++ exceptions could never cross the binding;
# the engine never throws.  Only Init_vorb and the engine's C interface are
# exported, as in the CMake build.
$CXXFLAGS << " -std=c++17 -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden"
# VORB::VERSION: the gem's version, from the one file that keeps it.
version = File.read(File.expand_path("../VERSION", __dir__))[/\S+/]
$defs << %(-DVORB_VERSION=\\"#{version}\\")
# The interpreter that loads the extension provides its functions.
$LIBRUBYARG = ""

create_makefile("vorb")
