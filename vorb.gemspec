# gem build vorb.gemspec  =>  vorb-VERSION.gem, which compiles the engine and
# the extension on `gem install`.
require_relative "cmake/engine_sources"

Gem::Specification.new do |s|
  s.name = "vorb"
  s.version = File.read(File.join(__dir__, "VERSION")).strip
  s.summary = "A persistent key/value store in a pair of files, used like a Hash"
  s.description = <<~TEXT
    VORB keeps string keys and values in two ordinary files (name.dir and
    name.pag) and makes them look like a Hash.  Every change is written to
    the files when it is made.  The gem compiles the C++ engine with the
    extension, so it needs a C++17 compiler and the Ruby headers.
  TEXT
  s.authors = ["The vorb developers"]
  s.license = "MIT"
  s.homepage = "https://github.com/vorb-store/vorb"

  engine = VorbSources.engine(File.join(__dir__, "store")).map { |f| "store/#{f}" }
  headers = Dir.glob("store/*.h", base: __dir__) - Dir.glob("store/test_*.h", base: __dir__)
  s.files = %w[VERSION LICENSE README.md docs/FORMAT.md vorb.gemspec cmake/engine_sources.rb
               store/CMakeLists.txt binding/extconf.rb] +
            engine + headers.sort + Dir.glob("binding/*.{cc,h}", base: __dir__).sort +
            # The Moneta adapter: require "moneta/adapters/vorb".
            %w[lib/moneta/adapters/vorb.rb]
  s.extensions = ["binding/extconf.rb"]
  # ri documents the methods from the binding's call-seq comments; the build
  # leaves objects and a Makefile beside them.
  s.extra_rdoc_files = %w[README.md docs/FORMAT.md]
  s.rdoc_options = ["--main", "README.md", "--exclude", "binding/(Makefile|.*\\.(o|so))$"]
  s.require_paths = ["lib"]
end
