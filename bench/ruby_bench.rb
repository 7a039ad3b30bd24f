# Runs the Ruby workloads once over one store kind, in this process, and
# prints one line per figure in the format of vorb_bench.
#
#   ruby [-I DIR_OF_vorb.so] bench/ruby_bench.rb --engine NAME --data FILE --dir DIR
#        [--cycles C] [--seed S]
#
# Engines: vorb (VORB with mapped: false, reads by system calls), vorb-mapped
# (VORB with mapped: true, its default), vorb-locked
# (lock: true, so that length answers from the count it keeps), vorb-shared
# (shared: true, mapped: true), vorb-sync (sync: true), hash (Hash, the
# in-memory floor), hash-dup (a Hash whose lookup returns a copy), sqlite
# (the sqlite3 gem), kyotocabinet (the kyotocabinet gem), nop (no store at
# all: the harness alone).  The kyotocabinet gem keeps a store of another
# design in files of its own; no library that imitates this store's
# interface or files is loaded.  With --settings an engine that cannot run
# here says why on standard error and exits 3.
require 'optparse'

opts = { cycles: 20_000, seed: 20_260_101 }
OptionParser.new do |o|
  o.on('--engine NAME') { |v| opts[:engine] = v }
  o.on('--data FILE') { |v| opts[:data] = v }
  o.on('--dir DIR') { |v| opts[:dir] = v }
  o.on('--cycles N', Integer) { |v| opts[:cycles] = v }
  o.on('--seed N', Integer) { |v| opts[:seed] = v }
  o.on('--settings') { opts[:settings] = true }
end.parse!

# The data set that vorb_bench --dump wrote: the same pairs and absent keys
# as the native run.
def read_data(path)
  raw = File.binread(path)
  n = raw.unpack1('L<')
  pos = 4
  take = lambda do
    kl, vl = raw.getbyte(pos), raw.getbyte(pos + 1)
    k = raw.byteslice(pos + 2, kl)
    v = raw.byteslice(pos + 2 + kl, vl)
    pos += 2 + kl + vl
    [k, v]
  end
  pairs = Array.new(n) { take.call }
  absent = Array.new(n) { take.call[0] }
  [pairs, absent]
end

def status_kb(field)
  File.foreach('/proc/self/status') { |l| return l.split[1].to_i if l.start_with?(field) }
  -1
end

def sizes(phase, files)
  apparent = allocated = 0
  files.each do |f|
    next unless File.exist?(f)
    st = File.stat(f)
    apparent += st.size
    allocated += st.blocks * 512
  end
  puts "size #{phase} #{apparent} #{allocated}"
end

# RssAnon and RssFile before the store is opened and the highest seen at the
# end of a workload (the kernel keeps no peak of either).
RSS = { anon0: 0, file0: 0, anon: 0, file: 0 }

def rss_start
  RSS[:anon0] = RSS[:anon] = status_kb('RssAnon:')
  RSS[:file0] = RSS[:file] = status_kb('RssFile:')
end

def rss_sample
  RSS[:anon] = [RSS[:anon], status_kb('RssAnon:')].max
  RSS[:file] = [RSS[:file], status_kb('RssFile:')].max
end

def phase(name, ops, expected)
  t = Process.clock_gettime(Process::CLOCK_MONOTONIC, :nanosecond)
  got = yield
  ns = Process.clock_gettime(Process::CLOCK_MONOTONIC, :nanosecond) - t
  puts "time #{name} #{ops} #{ns}"
  puts "check #{name} #{expected} #{got}"
  $stdout.flush
  rss_sample
end

# Each engine: how to open (:create, :write, :read), and the operations.
class HashEngine
  def settings = 'Hash, in memory: the floor for the Ruby rows'
  def files(_base) = []
  def open(_base, mode) = (@h = {} if mode == :create || @h.nil?)
  def close; end
  def put(k, v) = @h[k] = v
  def get(k) = @h[k]
  def del(k) = @h.delete(k)
  def each(&b) = @h.each(&b)
  def keys = @h.keys
  def length = @h.length
end

# A Hash whose lookup returns a copy of the value: the floor of a call that
# returns a new String, for the fetch rows.
class HashDupEngine < HashEngine
  def settings = 'Hash, in memory, h[k].dup: the floor of a lookup that returns a new String'
  def get(k) = @h[k]&.dup
end

# The kyotocabinet gem (Debian's ruby-kyotocabinet): another store, a fair
# peer, in the settings of the native rows' Kyoto Cabinet.
class KyotoEngine
  def settings = 'KyotoCabinet::DB, HashDB (.kch), OWRITER|OCREATE (+OTRUNCATE) or OREADER, ONOLOCK; set, get, remove, each, keys by cursor, count'
  def files(base) = ["#{base}.kch"]

  def open(base, mode)
    m = KyotoCabinet::DB::ONOLOCK
    m |= mode == :read ? KyotoCabinet::DB::OREADER : KyotoCabinet::DB::OWRITER | KyotoCabinet::DB::OCREATE
    m |= KyotoCabinet::DB::OTRUNCATE if mode == :create
    @db = KyotoCabinet::DB.new
    @db.open("#{base}.kch", m) or raise "kyotocabinet: #{@db.error}"
  end

  def close = @db.close
  def put(k, v) = @db.set(k, v)
  def get(k) = @db.get(k)
  def del(k) = @db.remove(k)
  def each(&b) = @db.each(&b)
  def keys = [].tap { |r| @db.each_key { |k| r << k[0] } }
  def length = @db.count
end

# No store: what the harness itself costs per call, to take off the figures
# of the others when comparing them with the C API.
class NopEngine
  def settings = 'no store: each call returns at once; the cost of the loop and of one method call'
  def files(_base) = []
  def open(_base, _mode) = nil
  def close; end
  def put(_k, _v) = true
  def get(k) = k
  def del(_k) = true
  def each(&) = nil
  def keys = []
  def length = 0
end

class VorbEngine
  def initialize(**options) = @options = options
  def settings = "VORB.new(name, 0644#{@options.map { |k, v| ", #{k}: #{v}" }.join}) read-write; []=, [], delete, each, keys, length"
  def files(base) = ["#{base}.dir", "#{base}.pag"]

  def open(base, mode)
    if mode == :create
      files(base).each { |f| File.unlink(f) if File.exist?(f) }
    end
    @db = VORB.new(base, 0o644, **@options)
  end

  # Whether this VORB takes the options: an older one raises ArgumentError,
  # an engine without the mode EINVAL.
  def usable?
    require 'tmpdir'
    Dir.mktmpdir { |d| VORB.new(File.join(d, 'probe'), 0o644, **@options).close }
    true
  rescue ArgumentError, SystemCallError => e
    warn "VORB.new does not take #{@options.keys.join(', ')}: #{e.message}"
    false
  end

  def close = @db.close
  def put(k, v) = @db[k] = v
  def get(k) = @db[k]
  def del(k) = @db.delete(k)
  def each(&b) = @db.each(&b)
  def keys = @db.keys
  def length = @db.length
end

class SqliteEngine
  def settings
    'sqlite3 gem: locking_mode=EXCLUSIVE, synchronous=OFF, journal_mode=WAL, autocommit; ' \
      'table kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID; prepared statements; opened ' \
      'read-write for reading too (a read-only open of a log without its shared-memory ' \
      'index fails)'
  end

  def files(base) = ["#{base}.sqlite", "#{base}.sqlite-wal"]

  def open(base, mode)
    path = "#{base}.sqlite"
    files(base).each { |f| File.unlink(f) if File.exist?(f) } if mode == :create
    @db = SQLite3::Database.new(path)
    @db.execute('PRAGMA locking_mode=EXCLUSIVE')
    @db.execute('PRAGMA synchronous=OFF')
    if mode == :create
      @db.execute('PRAGMA journal_mode=WAL')
      @db.execute('CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID')
    end
    @st = {}
  end

  def stmt(sql) = (@st[sql] ||= @db.prepare(sql))

  def close
    @st.each_value(&:close)
    @db.close
  end

  def put(k, v) = stmt('INSERT OR REPLACE INTO kv VALUES(?, ?)').execute!(blob(k), blob(v))
  def get(k) = stmt('SELECT v FROM kv WHERE k = ?').execute!(blob(k)).dig(0, 0)

  def del(k)
    stmt('DELETE FROM kv WHERE k = ?').execute!(blob(k))
    @db.changes == 1
  end

  def each(&b) = stmt('SELECT k, v FROM kv').execute!.each { |k, v| b.call(k, v) }
  def keys = stmt('SELECT k FROM kv').execute!.map(&:first)
  def length = stmt('SELECT count(*) FROM kv').execute!.dig(0, 0)
  def blob(s) = SQLite3::Blob.new(s)
end

engine =
  case opts[:engine]
  when 'nop' then NopEngine.new
  when 'hash' then HashEngine.new
  when 'hash-dup' then HashDupEngine.new
  when 'kyotocabinet' then require 'kyotocabinet'; KyotoEngine.new
  when 'vorb' then require 'vorb'; VorbEngine.new(mapped: false)
  when 'vorb-mapped' then require 'vorb'; VorbEngine.new(mapped: true)
  when 'vorb-locked' then require 'vorb'; VorbEngine.new(lock: true)
  when 'vorb-shared' then require 'vorb'; VorbEngine.new(shared: true, mapped: true)
  when 'vorb-sync' then require 'vorb'; VorbEngine.new(sync: true)
  when 'sqlite' then require 'sqlite3'; SqliteEngine.new
  else abort "ruby_bench: unknown engine #{opts[:engine].inspect}"
  end
if opts[:settings]
  exit 3 if engine.respond_to?(:usable?) && !engine.usable?
  puts engine.settings
  exit
end

pairs, absent = read_data(opts[:data])
n = pairs.size
rng = Random.new(opts[:seed])
fetch_order = pairs.shuffle(random: rng)
delete_order = pairs.shuffle(random: rng)
cycle_keys = Array.new(opts[:cycles]) { pairs[rng.rand(n)][0] }
base = File.join(opts[:dir], opts[:engine])
GC.start
# The peak from here on is that of the workloads alone.
File.write('/proc/self/clear_refs', '5') rescue nil
baseline = status_kb('VmRSS:')
rss_start

engine.open(base, :create)
phase('load', n, n) { pairs.each { |k, v| engine.put(k, v) }; n }
sizes('load', engine.files(base))
phase('fetch', n, n) { fetch_order.count { |k, _| engine.get(k) } }
# The same keys as copies: a lookup can no longer find the key object it
# stored.
fetch_copies = fetch_order.map { |k, _| k.dup }
phase('fetchcopy', n, n) { fetch_copies.count { |k| engine.get(k) } }
# Half the keys again, with values of the same size, as the native row.
overwrites = pairs.first(n / 2).map { |k, v| [k, v.tr('a-z', 'b-za')] }
phase('overwrite', overwrites.size, overwrites.size) { overwrites.count { |k, v| engine.put(k, v) } }
phase('miss', n, 0) { absent.count { |k| engine.get(k) } }
# One key N times, then one absent key: the page wanted is the page held.
[['hotfetch', fetch_order[0][0], n], ['hotmiss', absent[0], 0]].each do |name, key, expected|
  phase(name, n, expected) do
    hits = i = 0
    while i < n
      hits += 1 if engine.get(key)
      i += 1
    end
    hits
  end
end
phase('each', n, n) do
  c = 0
  engine.each { |_k, _v| c += 1 }
  c
end
phase('keys', n, n) { engine.keys.size }
phase('length', 1, n) { engine.length }
engine.close
phase('ofc', cycle_keys.size, cycle_keys.size) do
  cycle_keys.count do |k|
    engine.open(base, :read)
    v = engine.get(k)
    engine.close
    v
  end
end
engine.open(base, :write)
phase('delete', n, n) { delete_order.count { |k, _| engine.del(k) } }
engine.close
sizes('delete', engine.files(base))
puts "mem #{baseline} #{status_kb('VmHWM:')}"
puts "rss #{RSS[:anon0]} #{RSS[:file0]} #{RSS[:anon]} #{RSS[:file]}"
