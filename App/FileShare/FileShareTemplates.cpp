/*
 * Holds the two HTML pages as constant text with named gaps, each page complete with its own
 * styles. Nothing is filled in here: expandInto copies a page to the output and calls the caller's
 * emit at each gap, so the constants stay unchanged and can serve any number of requests. The
 * include matters to the linker as well: a const at namespace scope is private to its source file
 * unless an extern declaration, here the header's, comes first.
 */
#include "App/FileShare/FileShareTemplates.h"

namespace veltrune::fileshare::templates {

// expandInto inserts values exactly as emit appends them, so emit must do any HTML escaping.
// __PATH__ is emitted three times, once inside the title element, where tags would show as text.
// __ROWS__ sits in the tbody and must supply whole rows of three cells: name, size, date. The
// classes dir, size, mtime, file-icon, empty-message and back-link appear nowhere in the page's
// own markup, so they only style inserted markup. In "__HOST____PATH__" the first match consumes
// eight characters, and the next search starts exactly at "__PATH__".
const std::string_view kListing = R"HTML(<!DOCTYPE html>
<html>
<head>
    <title>Index of __PATH__</title>
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <style>
        :root {
            --primary-color: #4285f4;
            --hover-color: #3367d6;
            --text-color: #333;
            --light-text: #666;
            --border-color: #e0e0e0;
            --bg-color: #f9f9f9;
            --dir-color: #0d904f;
        }
        body {
            font-family: -apple-system, "Segoe UI", "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Helvetica Neue", Arial, sans-serif;
            line-height: 1.6;
            color: var(--text-color);
            background-color: var(--bg-color);
            max-width: 1000px;
            margin: 0 auto;
            padding: 20px;
        }
        header {
            border-bottom: 1px solid var(--border-color);
            padding-bottom: 10px;
            margin-bottom: 20px;
        }
        h1 {
            color: var(--primary-color);
            font-size: 1.8rem;
            margin: 0;
        }
        .breadcrumb {
            font-size: 0.9rem;
            color: var(--light-text);
            margin-top: 5px;
            margin-bottom: 15px;
        }
        .file-list {
            background-color: #fff;
            border-radius: 8px;
            box-shadow: 0 2px 4px rgba(0, 0, 0, 0.05);
            overflow: hidden;
        }
        table {
            width: 100%;
            border-collapse: collapse;
        }
        th {
            text-align: left;
            padding: 12px 15px;
            background-color: var(--primary-color);
            color: #fff;
            font-weight: 500;
        }
        td {
            padding: 10px 15px;
            border-bottom: 1px solid var(--border-color);
        }
        tr:last-child td {
            border-bottom: none;
        }
        tbody tr:hover {
            background-color: #f5f5f5;
        }
        a {
            color: var(--primary-color);
            text-decoration: none;
            display: flex;
            align-items: center;
        }
        a:hover {
            color: var(--hover-color);
        }
        .file-icon {
            margin-right: 8px;
            width: 20px;
            text-align: center;
        }
        .dir {
            color: var(--dir-color);
            font-weight: 500;
        }
        .size {
            color: var(--light-text);
            font-family: ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace;
            text-align: right;
        }
        .mtime {
            color: var(--light-text);
            font-size: 0.9rem;
        }
        .empty-message {
            padding: 20px;
            text-align: center;
            color: var(--light-text);
        }
        .nav-actions {
            display: flex;
            justify-content: space-between;
            align-items: center;
            margin-bottom: 15px;
        }
        .back-link {
            display: inline-flex;
            align-items: center;
            padding: 8px 12px;
            background-color: #f0f0f0;
            border-radius: 4px;
            color: var(--primary-color);
            text-decoration: none;
            transition: background-color 0.2s;
        }
        .back-link:hover {
            background-color: #e0e0e0;
        }
        .back-link::before {
            content: "←";
            margin-right: 5px;
        }
        footer {
            margin-top: 20px;
            padding-top: 10px;
            border-top: 1px solid var(--border-color);
            color: var(--light-text);
            font-size: 0.8rem;
            text-align: center;
        }
        footer a {
            display: inline;
        }
    </style>
</head>
<body>
    <header>
        <h1>Index of __PATH__</h1>
        <div class="breadcrumb">//__HOST____PATH__</div>
    </header>
    <div class="nav-actions">__NAV__</div>
    <div class="file-list">
        <table>
            <thead>
                <tr>
                    <th>名称</th>
                    <th style="text-align: right">大小</th>
                    <th>修改日期</th>
                </tr>
            </thead>
            <tbody>
__ROWS__
            </tbody>
        </table>
    </div>
    <footer>Served by __MAKER__ • __TIME__</footer>
</body>
</html>
)HTML";

// Shares no styles with kListing, so either page can change alone. __TITLE__ is emitted twice:
// "Not Found" gives "Error - Not Found" in the browser tab and "Not Found" as the heading. The
// first place is a title element, so the value should be plain text, not markup. A marker that is
// missing from the array given to expandInto stays visible in the page, since unmatched
// underscores are copied through. The raw string ends only at its HTML delimiter, so quotes and
// parentheses inside need no escaping.
const std::string_view kError = R"HTML(<!DOCTYPE html>
<html>
<head>
    <title>Error - __TITLE__</title>
    <style>
        body {
            font-family: Arial, sans-serif;
            margin: 20px;
        }
        .error-container {
            border: 1px solid #ffcccc;
            background-color: #fff0f0;
            padding: 20px;
            border-radius: 5px;
            max-width: 600px;
            margin: 0 auto;
        }
        .error-title {
            color: #d9534f;
        }
    </style>
</head>
<body>
    <div class="error-container">
        <h2 class="error-title">__TITLE__</h2>
        <p>__MESSAGE__</p>
    </div>
</body>
</html>
)HTML";

}  // namespace veltrune::fileshare::templates
