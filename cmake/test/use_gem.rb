# Run by gem_test.cmake with the installed gem on GEM_HOME and the expected
# version as the argument: the extension must come from that gem, work, and
# have ri documentation for every method.
require "vorb"

def check(ok, what)
  abort "use_gem: #{what}" unless ok
end

installed = Gem.loaded_specs["vorb"]
check installed, "vorb was not loaded from a gem"
check installed.version.to_s == ARGV.fetch(0), "gem version #{installed.version}, expected #{ARGV[0]}"
loaded = $LOADED_FEATURES.grep(%r{/vorb\.so\z})
check loaded.size == 1 && loaded[0].start_with?(File.realpath(ENV.fetch("GEM_HOME"))),
      "extension loaded from #{loaded.inspect}"

# Enough pairs to split pages, read back through a fresh object.
pairs = (0...300).to_h { |i| ["key #{i}", "value #{i} " * (i % 20)] }
db = VORB.new("store")
pairs.each { |k, v| db[k] = v }
db.close
check File.size("store.pag") > 1024 && File.size("store.dir") > 0, "no page was split"
VORB.open("store") do |d|
  check d.size == pairs.size, "size #{d.size}"
  check d.to_a.sort == pairs.to_a.sort, "pairs differ after reopening"
end
# Every method the extension defines has its documentation in ri.
require "rdoc"
ri = RDoc::Store.new(File.join(installed.doc_dir, "ri"))
ri.load_cache
methods = VORB.public_instance_methods(false).map { |m| "##{m}" } +
          VORB.singleton_methods(false).map { |m| "::#{m}" }
undocumented = methods.reject do |name|
  m = begin
    ri.load_method("VORB", name)
  rescue RDoc::Store::MissingFileError
    nil
  end
  m && (m.is_alias_for || !m.comment.empty?)
end
check undocumented.empty?, "no ri documentation for VORB#{undocumented.join(', VORB')}"

puts "vorb #{installed.version} gem: #{pairs.size} pairs"
