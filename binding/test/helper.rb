# Shared set-up of the VORB tests: a fresh directory per test and, with
# VORB_TEST_GC_STRESS=1, GC.stress on while each test body runs.
require "minitest/autorun"
require "tmpdir"
require "fileutils"
require "vorb"

class VorbTest < Minitest::Test
  GC_STRESS = ENV["VORB_TEST_GC_STRESS"] == "1"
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
    db.length
    true
  rescue RuntimeError
    false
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
end
