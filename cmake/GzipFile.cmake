# cmake -DIN=file -DOUT=file.gz -P GzipFile.cmake: the file compressed as one gzip stream.
file(ARCHIVE_CREATE OUTPUT ${OUT} PATHS ${IN} FORMAT raw COMPRESSION GZip)
