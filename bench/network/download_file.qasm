; DownloadFile of "-url <url>" into the file named by the second argument "-file <path>".
.function main
    .source "@download_file.qws"
    .line 1
    GLOBAL_GET  r0, "getcommandline"
    CALL        r0, 1, 2
    INDEX_GET   r6, r0, 1
    INDEX_GET   r0, r0, 0
    INDEX_GET   r5, r0, "param"
    INDEX_GET   r6, r6, "param"
    TABLE_NEW   r7, 0, 1
    INDEX_SET   r7, "file", r6
    GLOBAL_GET  r1, "downloadfile"
    COPY        r2, r5
    COPY        r3, r7
    CALL        r1, 3, 3
    GLOBAL_GET  r3, "debugprint"
    COPY        r4, r2
    CALL        r3, 2, 1
    RETURN      r0, 1, 0
.end
