# Shared set-up of the VORB tests: a fresh directory per test and, with
# VORB_TEST_GC_STRESS=1, GC.stress on while each test body runs.
require "minitest/autorun"
require "tmpdir"
require "fileutils"
require "rbconfig"
require "vorb"
# Stores written byte by byte, for the tests of files the class did not
# write (tests/ruby/raw_store.rb).
require_relative "../../tests/ruby/raw_store"

class VorbTest < Minitest::Test
  include RawStore
  GC_STRESS = ENV["VORB_TEST_GC_STRESS"] == "1"
  # valgrind loads its preload library into the program it runs.
  UNDER_VALGRIND = ENV["LD_PRELOAD"].to_s.include?("vgpreload")
  # Under GC.stress every allocation collects, so the large stores shrink to
  # a size that still spans many pages.
  MANY = GC_STRESS ? 400 : 3000

  def setup
    @dir = Dir.mktmpdir("vorb-test")
    GC.stress = true if GC_STRESS
  end

  def teardown
    GC.stress = false if GC_STRESS
    FileUtils.rm_rf(@dir)
  end

  # Base name of a store in the test's directory.
  def path(name = "db")
    File.join(@dir, name)
  end

  # Opens `name`, yields it and closes it unless the block did.
  def with_db(name = "db", mode = 0666)
    db = VORB.new(path(name), mode)
    yield db
  ensure
    db.close if db && open?(db)
  end

  def open?(db)
    !db.closed?
  end

  def assert_closed_error(&block)
    err = assert_raises(RuntimeError, &block)
    assert_equal "closed VORB file", err.message
  end

  # Runs fixture work with GC.stress off; the code under test keeps it.
  def calm
    return yield unless GC_STRESS
    GC.stress = false
    yield
  ensure
    GC.stress = true if GC_STRESS
  end

  # A store holding `pairs` (a Hash), written through its own handle.
  def make_store(pairs, name = "db")
    calm { VORB.open(path(name)) { |db| pairs.each { |k, v| db[k] = v } } }
  end

  # Adds `n` pairs to the store through another handle; db's own held count
  # (if any) then no longer matches, which shows whether db holds one.
  def foreign_writes(name = "db", n = 3)
    calm { VORB.open(path(name)) { |o| n.times { |i| o["\0foreign#{i}"] = "" } } }
  end

  # Many pairs with distinct keys: the default fills hundreds of pages.
  def many_pairs(n = MANY)
    calm { (0...n).to_h { |i| ["key-#{i}".b, ("v#{i}-" * (i % 7)).b] } }
  end

  def file_bytes(name = "db")
    %w[.dir .pag].map { |ext| File.binread(path(name) + ext) }
  end

  # Runs `script` in a new Ruby that loads the same vorb.so, with `args`
  # (and the interpreter's own options `flags`); returns its standard
  # output, or skips when `unprivileged` is asked for and the test runs as
  # root without a way to drop to user nobody.
  def child_ruby(script, *args, unprivileged: false, flags: [])
    ext = $LOADED_FEATURES.grep(%r{/vorb\.#{RbConfig::CONFIG["DLEXT"]}\z}).first
    cmd = [RbConfig.ruby, *flags, "-I", File.dirname(ext), "-e", script, *args]
    if unprivileged && Process.uid.zero?
      setpriv = %w[/usr/bin/setpriv /bin/setpriv].find { |p| File.executable?(p) }
      skip "running as root without setpriv" unless setpriv
      cmd = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + cmd
      FileUtils.chmod(0755, @dir)
      # The module must be readable by nobody too.
      skip "vorb.so is not readable by user nobody" unless File.world_readable?(ext) &&
                                                          File.world_readable?(File.dirname(ext))
    end
    out = IO.popen(cmd, "rb", err: %i[child out], &:read)
    assert $?.success?, "child failed: #{out}"
    out
  end

  # A result in a form a Hash and a VORB can both give: the receiver
  # itself, an Enumerator by its size, Strings by bytes, Arrays (in a fixed
  # order with `sorted`) and Hashes by their elements so made.
  def comparable(x, receiver, sorted: false)
    return :receiver if x.equal?(receiver)

    inner = ->(e) { comparable(e, receiver, sorted: sorted) }
    case x
    when Enumerator then [:enumerator, x.size]
    when Array then x.map(&inner).then { |a| sorted ? a.sort_by(&:inspect) : a }
    when Hash then x.to_h { |k, v| [inner.(k), inner.(v)] }
    when String then x.b
    else x
    end
  end

end
