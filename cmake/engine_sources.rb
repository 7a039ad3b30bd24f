# The engine's sources as CMake builds them: the file list of
# add_library(vorb_objects OBJECT ...) in store/CMakeLists.txt.  The gemspec
# and binding/extconf.rb read it here, so there is no second list to keep in
# step.
module VorbSources
  def self.engine(store_dir)
    cmake = File.join(store_dir, "CMakeLists.txt")
    text = File.read(cmake).gsub(/#.*$/, "")
    m = text.match(/add_library\(\s*vorb_objects\s+OBJECT\s+([^)]*)\)/m) or
      raise "#{cmake}: no add_library(vorb_objects OBJECT ...)"
    files = m[1].split
    odd = files.reject { |f| f.match?(/\A[\w.-]+\.cc\z/) && File.file?(File.join(store_dir, f)) }
    raise "#{cmake}: cannot build these engine sources: #{odd.join(' ')}" unless odd.empty?
    files
  end
end
