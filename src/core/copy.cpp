// append_file: one matched file, byte for byte, to the output file or to standard output.
#include "core/append.h"
#include "core/streams.h"

void append_file(const char *source_path, const char *output_name) {
    stream output{};
    // An output that will not open sends this source to standard output.
    bool to_file = output_name[0] != '\0' && open_output_stream(&output, output_name);

    stream source{};
    if (!open_source_stream(&source, source_path)) {
        if (to_file)
            close_stream(&output);
        return;
    }
    // Where the platform can, it moves the source inside the kernel; the loop copies what it leaves.
    if (to_file)
        copy_in_kernel(source.handle, output.handle);
    // Read to the end whatever becomes of the writes to a file; standard output in its error state
    // would drop every byte read, so its sources are read no further (its reader may have gone).
    for (DWORD count; (to_file || !standard_output_failed()) && (count = read_bytes(&source)) != 0;) {
        if (to_file)
            write_bytes(&output, source.buffer, count);
        else
            write_text(source.buffer, count);
    }
    close_stream(&source);
    if (to_file)
        close_stream(&output);
}
