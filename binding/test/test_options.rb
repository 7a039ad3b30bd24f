require_relative "helper"

# The keyword options of VORB.new and VORB.open: mapped reads and the lock.
class TestOptions < VorbTest
  def test_keywords_and_positional_forms
    pairs = many_pairs(300)
    [{}, { mapped: true }, { lock: true }, { mapped: true, lock: true }, { mapped: false, lock: nil }].each do |opts|
      name = "o#{opts.keys.join}#{opts.values.join}"
      VORB.open(path(name), 0600, **opts) { |db| pairs.each { |k, v| db[k] = v } }
      assert_equal 0600, File.stat(path(name) + ".pag").mode & 0777, opts.inspect
      db = VORB.new(path(name), **opts)
      assert_equal pairs, db.to_hash, opts.inspect
      assert_equal pairs["key-7"], db.delete("key-7"), opts.inspect
      db.close
      assert_nil VORB.open(path("missing"), nil, **opts) { flunk "ran" }
    end
    e = assert_raises(ArgumentError) { VORB.new(path, mapped: true, locked: true) }
    assert_match(/locked/, e.message)
    assert_raises(ArgumentError) { VORB.open(path, 0644, { lock: true }) }
    refute File.exist?(path + ".pag")
  end

  def test_a_mapped_store_sees_writes_of_another_handle
    with_db do |writer|
      reader = VORB.new(path, mapped: true)
      writer["k"] = "v"
      assert_equal "v", reader["k"]
      pairs = many_pairs(500)
      writer.update(pairs) # splits pages and grows the directory
      assert_equal pairs.merge("k" => "v"), reader.to_hash
      reader.close
    end
  end

  def test_a_locked_store_refuses_a_second_lock
    db = VORB.new(path, lock: true)
    [[], [0644], [nil], [-1]].each do |mode|
      e = assert_raises(Errno::EWOULDBLOCK, mode.inspect) { VORB.new(path, *mode, lock: true) }
      assert_includes e.message, path
    end
    # Without the option nothing is taken and nothing is refused.
    VORB.open(path) { |other| other["k"] = "v" }
    db.close
    VORB.open(path, lock: true) { |again| assert_equal "v", again["k"] }
  end

  HOLDER = <<~'RUBY'
    require "vorb"
    db = VORB.new(ARGV[0], lock: true)
    puts "locked"
    STDOUT.flush
    sleep
  RUBY

  # The lock is the process's, and goes with it however it ends.
  def test_another_process_holds_the_lock_until_it_dies
    ext = $LOADED_FEATURES.grep(%r{/vorb\.#{RbConfig::CONFIG["DLEXT"]}\z}).first
    IO.popen([RbConfig.ruby, "-I", File.dirname(ext), "-e", HOLDER, path]) do |child|
      assert_equal "locked\n", child.gets
      assert_raises(Errno::EWOULDBLOCK) { VORB.new(path, lock: true) }
      Process.kill(:KILL, child.pid)
      Process.wait(child.pid)
    end
    VORB.open(path, lock: true) { |db| assert db.empty? }
  end

  # Holds the lock until standard input closes.
  HOLD_UNTIL_EOF = <<~'RUBY'
    require "vorb"
    db = VORB.new(ARGV[0], lock: true)
    puts "locked"
    STDOUT.flush
    STDIN.read
    db.close
  RUBY

  def test_a_lock_can_be_waited_for
    ext = $LOADED_FEATURES.grep(%r{/vorb\.#{RbConfig::CONFIG["DLEXT"]}\z}).first
    IO.popen([RbConfig.ruby, "-I", File.dirname(ext), "-e", HOLD_UNTIL_EOF, path], "r+") do |child|
      assert_equal "locked\n", child.gets
      [0, 0.05].each do |wait|
        e = assert_raises(Errno::EWOULDBLOCK, wait.to_s) { VORB.new(path, lock: true, timeout: wait) }
        assert_includes e.message, "in use by another process or handle"
      end
      # Another thread lets the holder go while this one waits; it runs
      # because the wait leaves the interpreter to other threads.
      releaser = Thread.new { sleep 0.2; child.close_write }
      VORB.open(path, lock: true, timeout: Float::INFINITY) { |db| db["k"] = "v" }
      releaser.join
    end
    VORB.open(path, lock: true, timeout: 1) { |db| assert_equal "v", db["k"] }
  end

  # Without deep: the store gives up after ten splits, as it always has;
  # with it, the same pair is stored, and a plain object reads it.
  # read_only: the files opened for reading alone, whatever their
  # permissions; beside a writer that journals, or one that holds the lock
  # when it takes none, such a reader goes on.
  def test_read_only
    assert_raises(Errno::ENOENT) { VORB.new(path, read_only: true) }
    assert_nil VORB.open(path, nil, read_only: true)
    refute File.exist?(path + ".pag")
    assert_raises(ArgumentError) { VORB.new(path, read_only: true, sync: true) }
    make_store({ "k" => "v" })
    before = file_bytes
    VORB.open(path, read_only: true) do |db|
      assert db.read_only?
      assert_raises(Errno::EPERM) { db["k"] = "w" }
      assert_raises(Errno::EPERM) { db.clear }
      assert_equal({ "k" => "v" }, db.to_hash)
    end
    assert_equal before, file_bytes
    [{ sync: true }, { lock: true }, { shared: true }].each do |writer_opts|
      VORB.open(path, **writer_opts) do |writer|
        reader_opts = writer_opts.key?(:shared) ? { shared: true } : {}
        VORB.open(path, read_only: true, **reader_opts) do |reader|
          writer["n"] = writer_opts.keys.first.to_s
          assert_equal writer_opts.keys.first.to_s, reader["n"], writer_opts
        end
        next unless writer_opts.key?(:lock)
        assert_raises(Errno::EWOULDBLOCK) { VORB.new(path, read_only: true, lock: true) }
      end
    end
  end

  def test_deep_splits
    vhash = ->(s) { s.bytes.reduce(0) { |h, c| (c + h * 65_587) & 0xffff_ffff } }
    k1 = "a"
    k2 = (0..).lazy.map { |i| "k#{i}" }.find { |k| (vhash.(k) ^ vhash.(k1)) & 0x1fff == 0x1000 }
    VORB.open(path) do |db|
      db[k1] = "v" * 600
      e = assert_raises(RuntimeError) { db[k2] = "w" * 600 }
      assert_includes e.message, "shares its 12 low hash bits"
    end
    VORB.open(path, deep: true) { |db| db[k2] = "w" * 600 }
    VORB.open(path, mapped: false) { |db| assert_equal ["v" * 600, "w" * 600], db.values_at(k1, k2) }
  end

  def test_sync
    VORB.open(path) do |db|
      db["k"] = "v"
      %i[sync fsync flush].each { |m| assert_same db, db.public_send(m), m }
      # From its first sync the object is the store's only writer.
      e = assert_raises(Errno::EWOULDBLOCK) { VORB.new(path) } unless Dir.glob(path + ".jnl").empty?
      assert_includes e.message, "in use by another process or handle" if e
    end
    VORB.open(path) { |db| assert_equal "v", db["k"] }
    # The synchronous mode, where the engine offers it.
    begin
      db = VORB.new(path("s"), sync: true)
    rescue Errno::EINVAL
      skip "this engine has no synchronous mode yet"
    end
    db["k"] = "v"
    db.close
    VORB.open(path("s")) { |again| assert_equal "v", again["k"] }
  end

  FORKED = <<~'RUBY'
    require "vorb"
    opts = ARGV[1] == "shared" ? { shared: true } : { lock: true }
    db = VORB.new(ARGV[0], **opts)
    db["parent"] = "1"
    pid = fork do
      out = [db["parent"]]
      begin
        db["child"] = "2"
        out << "stored"
      rescue SystemCallError => e
        out << e.class.name << e.message
      end
      print out.join("|")
      $stdout.flush
      exit!(0)
    end
    Process.wait(pid)
    db["after"] = "3"
    db.close
  RUBY

  # A locked or shared object belongs to the process that opened it: a
  # child may read, but a change says to reopen the store there.
  def test_a_forked_child_is_told_to_reopen
    skip "no fork here" unless Process.respond_to?(:fork)
    %w[lock shared].each do |mode|
      if mode == "shared"
        begin
          VORB.new(path("probe"), shared: true).close
        rescue Errno::EINVAL
          next
        end
      end
      name = path(mode)
      out = child_ruby(FORKED, name, mode)
      read, klass, message = out.split("|")
      assert_equal "1", read, mode
      assert_equal "Errno::EBADFD", klass, mode
      assert_includes message, "reopen the store in this process", mode
      VORB.open(name) { |db| assert_equal({ "parent" => "1", "after" => "3" }, db.to_hash) }
    end
  end

  # Readers and writers in several processes at once, where the engine
  # offers the shared mode: counts and passes stay true.
  def test_shared_mode
    begin
      VORB.new(path, shared: true).close
    rescue Errno::EINVAL
      skip "this engine has no shared mode yet"
    end
    VORB.open(path, shared: true) do |a|
      b = VORB.new(path, shared: true)
      a.update(many_pairs(300))
      assert_equal 300, b.length
      b["more"] = "x" * 300
      assert_equal 301, a.length
      assert_equal 301, a.keys.uniq.size
      b.clear
      assert a.empty?
      b.close
    end
  end
end
